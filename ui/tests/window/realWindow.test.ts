// The application itself, end to end in its real window: the GTK shell with its WebKitGTK view on an X server of the
// test's own (CTest runs the file under xvfb-run), on a private PulseAudio server, driven through WebKitWebDriver as
// a person uses it. From the pipeline list a new blank pipeline opens in the editor; microphone, gain and speaker are
// dragged from the palette onto the canvas, wired channel by channel with the Alt fan-out, and given the private
// server's sine source and null sink; Start runs it (the running time counts, the meters rise, the device volume
// slider dragged while it runs moves the source's volume), a limiter inserted while it runs is taken in without a new
// speaker stream, undone, and the pipeline stopped; a reload and then a new start of the application find it saved.
// Screenshots of each step go to TESSEL_SCREENSHOT_DIR. CTest passes the program in TESSEL_APP.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { app, clickAt, dragAndDrop, grab, pointerDrag, press, shot, startAppRun, startedSession as startSession, stopAppRun, xdotool, type AppRun } from '../support/appWindow';
import { SINE, SINK } from '../support/pulseServer';
import { centre, waitFor, type Session } from '../support/webDriver';

let run: AppRun;

interface StoredPipeline {
	id: string;
	name: string;
	nodes: { id: string; kind: string; data: Record<string, unknown> }[];
	edges: { source: string; sourceHandle: string; target: string; targetHandle: string }[];
}

beforeAll(async () => {
	if (!app) return;
	run = await startAppRun({ sine: true });
});

afterAll(() => stopAppRun(run));

const pactl = (...args: string[]) => execFileSync('pactl', args, { env: run.pulse.env }).toString().trim();

function storedPipelines(): StoredPipeline[] {
	try {
		const file = JSON.parse(readFileSync(join(run.storeDir, 'pipelines.json'), 'utf8')) as Record<string, unknown>;
		return Object.entries(file)
			.filter(([key]) => key.startsWith('pipeline:'))
			.map(([, record]) => record as StoredPipeline);
	} catch {
		return [];
	}
}

/** The node ids on the canvas, in canvas order, with the kind each node's palette label names. */
const canvasNodes = (session: Session) =>
	session.execute<{ id: string; label: string }[]>(
		`return [...document.querySelectorAll('.svelte-flow__node')].map((n) => ({ id: n.dataset.id, label: n.querySelector('.title .label')?.textContent?.trim() }));`
	);

/** The share of the first meter row of node `id` that is lit, in percent (0 without signal). */
const meterPercent = (session: Session, id: string) =>
	session.execute<number>(
		`const fill = document.querySelector('.svelte-flow__node[data-id="' + arguments[0] + '"] .meter .fill:not(.ghost)');
		const match = /inset\\(0(?:px)? ([\\d.]+)%/.exec(fill?.style.clipPath ?? '');
		return match ? 100 - Number(match[1]) : 0;`,
		id
	);

const startedSession = () => startSession(run.driver);

describe.skipIf(!app)('the application in its real window', () => {
	it('builds, runs, edits while running, stops and keeps a pipeline made by hand', async () => {
		onTestFailed(() => grab('failed'));
		const session = await startedSession();
		await session.waitBox('h1.page-title', 'Pipelines');
		await shot(session, '01-pipeline-list');

		// A new blank pipeline opens in the editor.
		await press(session, 'button', 'New pipeline');
		await press(session, '[data-template="blank"]');
		await waitFor(async () => /\/pipelines\/[a-z0-9]+$/.test(await session.url()), 'the editor of the new pipeline');
		const pipelineId = (await session.url()).split('/').pop()!;
		const area = await session.waitBox('[aria-label="Flow editor"]');
		await session.waitBox('.entry[data-kind="microphone"]');
		await shot(session, '02-empty-editor');

		// Microphone, gain and speaker dragged from the palette onto the canvas.
		const dropAt = async (kind: string, x: number, y: number) => {
			const before = (await canvasNodes(session)).length;
			const entry = await session.waitBox(`.entry[data-kind="${kind}"]`);
			await dragAndDrop(session, centre(entry), { x: Math.round(area.x + x), y: Math.round(area.y + y) });
			// A kind's panel loads with its first node, so the node's title can follow the node by a moment.
			await waitFor(async () => {
				const nodes = await canvasNodes(session);
				return nodes.length === before + 1 && Boolean(nodes[before].label);
			}, `a ${kind} node dropped on the canvas with its title`);
			return (await canvasNodes(session))[before].id;
		};
		// Laid out so that every node and its handles stay clear of the others and of the palette: the effect panels
		// are tall, so the limiter dropped later goes below the microphone.
		const mic = await dropAt('microphone', 10, 30);
		const gain = await dropAt('gain', 270, 30);
		const speaker = await dropAt('speaker', 390, 330);
		expect((await canvasNodes(session)).map((n) => n.label)).toEqual(['Microphone', 'Gain', 'Speaker']);
		await shot(session, '03-nodes-dropped');

		// The private server's devices, chosen on the nodes.
		const node = (id: string) => `.svelte-flow__node[data-id="${id}"]`;
		const choose = async (id: string, placeholder: string, device: string) => {
			await press(session, `${node(id)} button.closed`, placeholder);
			// The list opens with its filter focused: the device's name and Return choose it.
			await waitFor(() => session.execute<boolean>(`return document.activeElement?.getAttribute('aria-label') === 'Filter';`), 'the device list to open');
			xdotool(['type', '--delay', '20', device]);
			await session.waitBox('.search-select [role="option"]', device);
			xdotool(['key', 'Return']);
			await session.waitBox(`${node(id)} .format`);
		};
		await choose(mic, '— Select microphone —', SINE);
		await choose(speaker, '— Select output —', SINK);

		// Alt-clicks arm both output channels; dragging one of them wires both onto consecutive inputs.
		const handle = async (id: string, type: 'source' | 'target', channel: number) =>
			centre(await session.waitBox(`.svelte-flow__handle.${type}[data-nodeid="${id}"][data-handleid="ch${channel}"]`));
		const fanOut = async (from: string, to: string) => {
			const outputs = [await handle(from, 'source', 1), await handle(from, 'source', 2)];
			for (const output of outputs) await clickAt(session, output, { key: 'alt', seen: 'pointerdown' });
			await session.waitBox('.armed-hint', '2 channels armed — drag any one to connect them all, Esc to clear');
			pointerDrag(session, outputs[0], await handle(to, 'target', 1));
		};
		const edgesInto = async (id: string) => storedEdgesInto(pipelineId, id);
		await fanOut(mic, gain);
		await fanOut(gain, speaker);
		await waitFor(async () => (await edgesInto(gain)) === 2 && (await edgesInto(speaker)) === 2, 'two cables into the gain and two into the speaker, saved');
		await shot(session, '04-wired');

		// Start: the running time counts, the meters rise and the speaker plays into the null sink.
		await press(session, 'button', 'Start');
		await session.waitBox('button', 'Stop');
		const runningTime = async () => (await session.execute<string | null>(`return document.querySelector('[data-testid="running-time"]')?.textContent ?? null;`)) ?? '';
		const firstTime = await waitFor(runningTime, 'the running time');
		await waitFor(async () => (await runningTime()) !== firstTime, 'the running time to move on');
		await waitFor(async () => (await meterPercent(session, mic)) > 20 && (await meterPercent(session, speaker)) > 20, 'the microphone and speaker meters to rise');
		const sinkInputs = () => pactl('list', 'short', 'sink-inputs');
		const stream = sinkInputs();
		expect(stream).not.toBe('');
		await shot(session, '05-running');

		// The device volume slider dragged while running sets the source's own volume; the graph is not sent again.
		// The slider shows the source's own volume (100 %), in any locale: the volume's number never goes through the
		// locale's decimal sign (the test command runs this suite again under de_DE and tr_TR).
		const slider = () => session.execute<number>(`return Number(document.querySelector(arguments[0])?.value ?? NaN);`, `${node(mic)} input.slider`);
		await waitFor(async () => (await slider()) === 100, 'the volume slider to show the source at 100 %');
		const track = await session.waitBox(`${node(mic)} input.slider`);
		const y = Math.round(track.y + track.height / 2);
		const volumeBefore = pactl('get-source-volume', 'tessel_sine');
		const meterBefore = await meterPercent(session, mic);
		pointerDrag(session, { x: Math.round(track.x + track.width - 3), y }, { x: Math.round(track.x + track.width * 0.3), y });
		// Each frame of the drag sends its value, so the source passes through the values between before it settles.
		await waitFor(async () => pactl('get-source-volume', 'tessel_sine') !== volumeBefore, 'the source volume to follow the slider');
		await waitFor(async () => /\b(2\d|3\d)%/.test(pactl('get-source-volume', 'tessel_sine')), 'the source volume to settle where the slider was let go');
		await waitFor(async () => (await meterPercent(session, mic)) < meterBefore - 10, 'the microphone meter to fall with the volume');
		const settled = await slider();
		expect(settled).toBeGreaterThanOrEqual(20);
		expect(settled).toBeLessThan(40);
		await shot(session, '06-volume-dragged');

		// A limiter inserted while running, fed by the gain and feeding the speaker: the engine re-wires and the speaker
		// keeps its stream.
		const reconciles = () => (run.driver.output.match(/pipeline reconciled/g) ?? []).length;
		const reconciledBefore = reconciles();
		const limiter = await dropAt('limiter', 10, 290);
		await fanOut(gain, limiter);
		await fanOut(limiter, speaker);
		await waitFor(async () => (await edgesInto(limiter)) === 2 && (await edgesInto(speaker)) === 4, 'two cables into the limiter and two more into the speaker, saved');
		await waitFor(async () => reconciles() > reconciledBefore, 'the running engine to take the new graph');
		expect(sinkInputs()).toBe(stream);
		await shot(session, '07-limiter-while-running');

		// Undo takes the limiter's cables to the speaker off again, still without a new stream.
		const reconciledAfterInsert = reconciles();
		await clickAt(session, { x: Math.round(area.x + area.width - 40), y: Math.round(area.y + area.height - 40) });
		xdotool(['key', 'ctrl+z']);
		await waitFor(async () => (await edgesInto(speaker)) === 2, 'the undo to remove the cables from the limiter');
		await waitFor(async () => reconciles() > reconciledAfterInsert, 'the running engine to take the undone graph');
		expect(sinkInputs()).toBe(stream);
		expect(run.driver.output).not.toContain('reconcile failed');

		await press(session, 'button', 'Stop');
		await session.waitBox('button', 'Start');
		await waitFor(async () => sinkInputs() === '', 'the speaker stream to end');
		await shot(session, '08-stopped');

		// Loaded again, the editor shows what was built.
		await session.refresh();
		await session.waitBox('[aria-label="Flow editor"]');
		await waitFor(
			async () => (await canvasNodes(session)).every((n) => n.label) && (await canvasNodes(session)).length === 4,
			'the four nodes after the reload, with their titles'
		);
		expect((await canvasNodes(session)).map((n) => n.label)).toEqual(['Microphone', 'Gain', 'Speaker', 'Limiter']);
		await shot(session, '09-reloaded');

		// Closing the window ends the application; started again, its list holds the pipeline, which opens as saved.
		await session.closeWindow();
		await session.end().catch(() => {});
		const again = await startedSession();
		await press(again, `[data-pipeline="${pipelineId}"] a.main`);
		await waitFor(async () => (await again.url()).endsWith(`/pipelines/${pipelineId}`), 'the stored pipeline to open');
		await waitFor(async () => (await canvasNodes(again)).length === 4, 'the four nodes in the reopened application');
		await again.waitBox('[data-testid="saved-indicator"]', 'Saved just now');
		await shot(again, '10-reopened');
		const [saved] = storedPipelines().filter((p) => p.nodes.length === 4);
		expect(saved.nodes.find((n) => n.kind === 'microphone')?.data.deviceId).toBe(SINE);
		expect(saved.nodes.find((n) => n.kind === 'speaker')?.data.deviceId).toBe(SINK);
		await again.closeWindow();
		await again.end().catch(() => {});
	});
});

function storedEdgesInto(pipelineId: string, target: string): number {
	const record = storedPipelines().find((p) => p.id === pipelineId);
	return record ? record.edges.filter((e) => e.target === target).length : -1;
}
