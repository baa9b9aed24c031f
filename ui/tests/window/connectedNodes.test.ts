// The plug-in and network panels in the application's real window, on a private PulseAudio server: the test
// CLAP plug-in (found through CLAP_PATH) scanned and chosen on a plug-in node between a sine and a level meter,
// its Gain parameter typed in and heard on the meter, its editor window opened and closed with the state kept in
// the stored pipeline and restored at the next start; and a LAN sender and receiver on loopback in one pipeline, whose panels show packets and
// rates above zero while the sine reaches the meter behind the receiver. Screenshots go to TESSEL_SCREENSHOT_DIR.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { app, grab, openPipeline, press, pressRun, shot, startAppRun, startedSession, stopAppRun, textOf, xdotool, type AppRun } from '../support/appWindow';
import { SINE, SINK } from '../support/pulseServer';
import { waitFor, type Session } from '../support/webDriver';

let run: AppRun;
let session: Session;

const port = 40000 + Math.floor(Math.random() * 10000);

type StoredNode = { id: string; kind: string; position: { x: number; y: number }; data: Record<string, unknown> };
const stereo = (source: string, target: string) =>
	[1, 2].map((ch) => ({ id: `${source}-${target}-${ch}`, source, sourceHandle: `ch${ch}`, target, targetHandle: `ch${ch}` }));
const pipeline = (id: string, name: string, nodes: StoredNode[], edges: unknown[]) => ({ id, name, nodes, edges, createdAt: 1, updatedAt: 1, version: 1 });
const at = (x: number, y: number) => ({ x, y });

function pipelines() {
	const plugin = pipeline(
		'plugin',
		'Plug-in gain',
		[
			{ id: 'mic', kind: 'microphone', position: at(0, 0), data: { deviceId: SINE } },
			{ id: 'fx', kind: 'plugin', position: at(300, 0), data: { format: null, path: '', pluginId: '', bypassed: false, state: null } },
			{ id: 'meter', kind: 'levelMeter', position: at(620, 0), data: {} },
			{ id: 'out', kind: 'speaker', position: at(860, 0), data: { deviceId: SINK } }
		],
		[...stereo('mic', 'fx'), ...stereo('fx', 'meter'), ...stereo('meter', 'out')]
	);
	const lan = pipeline(
		'lan',
		'LAN loopback',
		[
			{ id: 'mic', kind: 'microphone', position: at(0, 0), data: { deviceId: SINE } },
			{ id: 'tx', kind: 'netSender', position: at(300, 0), data: { targetIp: '', port, channels: 2, codec: 'opus', opusBitrate: 96000, opusApplication: 'audio' } },
			{ id: 'rx', kind: 'netReceiver', position: at(0, 420), data: { port, channels: 2 } },
			{ id: 'meter', kind: 'levelMeter', position: at(300, 420), data: {} },
			{ id: 'out', kind: 'speaker', position: at(560, 420), data: { deviceId: SINK } }
		],
		[...stereo('mic', 'tx'), ...stereo('rx', 'meter'), ...stereo('meter', 'out')]
	);
	return Object.fromEntries([plugin, lan].map((p) => [`pipeline:${p.id}`, p]));
}

beforeAll(async () => {
	if (!app) return;
	run = await startAppRun({ sine: true, stores: { 'pipelines.json': pipelines() } });
	session = await startedSession(run.driver);
});

afterAll(async () => {
	await session?.closeWindow().catch(() => {});
	await session?.end().catch(() => {});
	await stopAppRun(run, 'application-connected.log');
});

const node = (id: string) => `.svelte-flow__node[data-id="${id}"]`;
const text = (css: string) => textOf(session, css);
const level = async () => Number((await text(`${node('meter')} [data-testid="level-current"] .readout`))?.replace('\u2212\u221e', '-Infinity').replace('\u2212', '-'));

const open = (id: string) => openPipeline(session, id);
const start = () => pressRun(session, 'Start');
const stop = () => pressRun(session, 'Stop');

/** Types into the field matching `css` as a person does: a click, everything selected, the text, then `end`. */
async function typeInto(css: string, typed: string, end = 'Return'): Promise<void> {
	await press(session, css);
	xdotool(['key', 'ctrl+a']);
	xdotool(['type', '--delay', '30', typed]);
	xdotool(['key', end]);
}

/** The X windows titled exactly `title`. */
const windowsTitled = (title: string) => {
	try {
		return xdotool(['search', '--onlyvisible', '--name', `^${title}$`]).split(/\s+/).filter(Boolean);
	} catch {
		return [];
	}
};

/** The node's data as the application last stored it. */
function storedData(pipelineId: string, nodeId: string): Record<string, unknown> | null {
	const file = join(run.storeDir, 'pipelines.json');
	if (!existsSync(file)) return null;
	const record = (JSON.parse(readFileSync(file, 'utf8')) as Record<string, { nodes: { id: string; data: Record<string, unknown> }[] }>)[`pipeline:${pipelineId}`];
	return record?.nodes.find((n) => n.id === nodeId)?.data ?? null;
}

describe.skipIf(!app)('connected nodes in the real window', () => {
	it('scans the test plug-in, hears its Gain on the meter, and keeps its state when its editor closes', async () => {
		onTestFailed(() => grab('connected-failed-plugin'));
		await open('plugin');
		await press(session, `${node('fx')} button.closed`);
		await press(session, '.search-select .option .text', 'Test Gain');
		await waitFor(async () => storedData('plugin', 'fx')?.pluginId === 'tessel.test.gain', 'the chosen plug-in to be stored');
		expect(storedData('plugin', 'fx')).toMatchObject({ format: 'clap', name: 'Test Gain', vendor: 'Qova Test', state: null });
		await shot(session, 'connected-01-plugin-chosen');

		await start();
		await session.waitBox(`${node('fx')} button`, 'Open editor');
		await press(session, `${node('fx')} [role="switch"]`);
		await session.waitBox(`${node('fx')} input[aria-label="Gain value"]`);
		await waitFor(async () => (await level()) > -40, 'the sine through the plug-in to reach the meter');
		// Let the meter settle on the unchanged signal first.
		let before = await level();
		await waitFor(async () => {
			const now = await level();
			const settled = Math.abs(now - before) < 0.3;
			before = now;
			return settled;
		}, 'the meter to settle');

		await typeInto(`${node('fx')} input[aria-label="Gain value"]`, '0.25');
		// A quarter of the amplitude is 12 dB down.
		await waitFor(async () => Math.abs((await level()) - (before - 12.04)) < 1, 'the meter to fall by 12 dB');
		await shot(session, 'connected-02-plugin-gain');

		await press(session, `${node('fx')} button`, 'Open editor');
		await session.waitBox(`${node('fx')} button`, 'Close editor');
		await waitFor(async () => windowsTitled('Test Gain').length === 1, 'the plug-in editor window');
		// The editor opens over the main window, as there is no window manager here to place it: moved aside, as a
		// person would, it leaves the node's button free.
		xdotool(['windowmove', windowsTitled('Test Gain')[0], '480', '450']);
		await shot(session, 'connected-03-plugin-editor-open');
		await press(session, `${node('fx')} button`, 'Close editor');
		await session.waitBox(`${node('fx')} button`, 'Open editor');
		await waitFor(async () => windowsTitled('Test Gain').length === 0, 'the plug-in editor window to close');
		// The state the plug-in saved holds the typed gain and is what the next start restores.
		await waitFor(async () => typeof storedData('plugin', 'fx')?.state === 'string', 'the plug-in state to be stored');
		expect(String(storedData('plugin', 'fx')?.state)).toMatch(/\|[A-Za-z0-9+/]+=*$/);
		await shot(session, 'connected-04-plugin-editor-closed');
		await stop();

		// The next start restores that state: the plug-in comes back with the typed gain.
		await start();
		await session.waitBox(`${node('fx')} button`, 'Open editor');
		await waitFor(async () => Math.abs((await level()) - (before - 12.04)) < 1, 'the restored gain on the meter');
		await stop();
	});

	it('sends the sine to a receiver on loopback whose panel shows packets and rates and whose meter hears it', async () => {
		onTestFailed(() => grab('connected-failed-lan'));
		await open('lan');
		await typeInto(`${node('tx')} input[aria-label="Target IP"]`, '127.0.0.1', 'Tab');
		await waitFor(async () => storedData('lan', 'tx')?.targetIp === '127.0.0.1', 'the target address to be stored');
		await start();
		const rate = (id: string) => text(`${node(id)} [data-testid="net-rate"]`);
		await waitFor(async () => (await rate('tx')) !== '0 B/s', 'the sender to report a send rate');
		await waitFor(async () => (await rate('rx')) !== '0 B/s', 'the receiver to report a receive rate');
		await waitFor(async () => /%$/.test((await text(`${node('rx')} [data-testid="net-loss"]`)) ?? ''), 'the receiver to count packets');
		await waitFor(async () => (await level()) > -40, 'the sine to arrive through the network');
		expect(await rate('tx')).toMatch(/^\d+(\.\d+)? (B|kB|MB)\/s$/);
		expect(await text(`${node('rx')} [data-testid="net-buffer"]`)).toMatch(/^(\d+ms|--)$/);
		expect(await session.execute<string>(`return document.querySelector(arguments[0]).getAttribute('title');`, `${node('rx')} [data-testid="quality-bars"]`)).toMatch(/^quality [0-4]\/4$/);
		await shot(session, 'connected-05-lan-running');
		await stop();
	});
});
