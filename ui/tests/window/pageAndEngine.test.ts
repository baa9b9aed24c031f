// The page and the running engine agree, in the application's real window on a private PulseAudio server, as a
// person clicks: a microphone unplugged while its pipeline runs leaves the engine running, and the page says what
// happened and keeps offering Stop, which stops it; a gain cut while running and undone with Ctrl+Z brings the
// speaker's level back; and the editor opens a wide pipeline at a zoom whose node text is legible, with new nodes
// from the palette's "+" landing in free space in view, also in a 1024 x 640 window. Each pipeline is in the store
// when the application starts. Screenshots go to TESSEL_SCREENSHOT_DIR; CTest passes the program in TESSEL_APP.
import { execFileSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { app, canvasAtRest, clickAt, grab, openPipeline, press, pressRun, shot, startAppRun, startedSession, stopAppRun, textOf, xdotool, type AppRun } from '../support/appWindow';
import { SINK, TONE } from '../support/pulseServer';
import { waitFor, type Box, type Session } from '../support/webDriver';
import { defaultNodeData } from '../../src/lib/nodes/nodeDataDefaults';

let run: AppRun;
let session: Session;

type StoredNode = { id: string; kind: string; position: { x: number; y: number }; data: Record<string, unknown> };
const stereo = (source: string, target: string) =>
	[1, 2].map((ch) => ({ id: `${source}-${target}-${ch}`, source, sourceHandle: `ch${ch}`, target, targetHandle: `ch${ch}` }));
const pipeline = (id: string, name: string, nodes: StoredNode[], edges: unknown[]) => ({ id, name, nodes, edges, createdAt: 1, updatedAt: 1, version: 1 });
const mic: StoredNode = { id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: TONE } };
const speaker = (x: number): StoredNode => ({ id: 'out', kind: 'speaker', position: { x, y: 0 }, data: { deviceId: SINK } });

function pipelines() {
	const unplug = pipeline('unplug', 'Unplugged microphone', [mic, speaker(420)], stereo('mic', 'out'));
	const undo = pipeline(
		'undo',
		'Gain undone',
		[mic, { id: 'gain', kind: 'gain', position: { x: 330, y: 0 }, data: { gainDb: 0, bypassed: false } }, speaker(330)].map((n) =>
			n.id === 'out' ? { ...n, position: { x: 330, y: 260 } } : n
		),
		[...stereo('mic', 'gain'), ...stereo('gain', 'out')]
	);
	// Ten panels in one row: fitted whole, the default window showed them at about half size.
	const kinds = ['microphone', 'gain', 'eq', 'compressor', 'limiter', 'delay', 'reverb', 'levelMeter', 'lufsMeter', 'speaker'];
	const wide = pipeline(
		'wide',
		'Ten in a row',
		kinds.map((kind, i) => ({ id: `n${i}`, kind, position: { x: i * 340, y: 0 }, data: { ...defaultNodeData(kind), ...(kind === 'microphone' ? { deviceId: TONE } : kind === 'speaker' ? { deviceId: SINK } : {}) } })),
		kinds.slice(1).flatMap((_, i) => stereo(`n${i}`, `n${i + 1}`))
	);
	return Object.fromEntries([unplug, undo, wide].map((p) => [`pipeline:${p.id}`, p]));
}

beforeAll(async () => {
	if (!app) return;
	run = await startAppRun({ tone: 1000, stores: { 'pipelines.json': pipelines() } });
	session = await startedSession(run.driver);
});

afterAll(async () => {
	await session?.closeWindow().catch(() => {});
	await session?.end().catch(() => {});
	await stopAppRun(run, 'application-page-engine.log');
});

const pactl = (...args: string[]) => execFileSync('pactl', args, { env: run.pulse.env }).toString().trim();
/** The streams into the null sink the speakers play to (the tone's own player feeds another sink). */
const sinkInputs = () => {
	const sink = pactl('list', 'short', 'sinks')
		.split('\n')
		.find((line) => line.split('\t')[1] === 'tessel_null_48k')
		?.split('\t')[0];
	return pactl('list', 'short', 'sink-inputs')
		.split('\n')
		.filter((line) => line.split('\t')[1] === sink)
		.join('\n');
};
const node = (id: string) => `.svelte-flow__node[data-id="${id}"]`;

/** The share of the first meter row of node `id` that is lit, in percent (0 without signal). */
const meterPercent = (id: string) =>
	session.execute<number>(
		`const fill = document.querySelector('.svelte-flow__node[data-id="' + arguments[0] + '"] .meter .fill:not(.ghost)');
		const match = /inset\\(0(?:px)? ([\\d.]+)%/.exec(fill?.style.clipPath ?? '');
		return match ? 100 - Number(match[1]) : 0;`,
		id
	);

const toasts = () => session.execute<string[]>(`return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent.trim());`);

/** The boxes of the canvas region and of every node on it, in page pixels. */
const layout = () =>
	session.execute<{ view: Box; nodes: (Box & { id: string })[] }>(
		`const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
		return { view: box(document.querySelector('[aria-label="Flow editor"]')), nodes: [...document.querySelectorAll('.svelte-flow__node')].map((n) => ({ id: n.dataset.id, ...box(n) })) };`
	);

function mainWindow(): string {
	for (const id of xdotool(['search', '--onlyvisible', '--name', '^Qova Tessel$'], session.display).split(/\s+/).filter(Boolean)) {
		if (execFileSync('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env: { ...process.env, DISPLAY: session.display } }).toString().includes('"main"')) return id;
	}
	throw new Error('the main window is not on the screen');
}

describe.skipIf(!app)('the page follows the engine in the real window', () => {
	it('keeps offering Stop when the microphone is unplugged while running, says so, and stops', async () => {
		onTestFailed(() => grab('page-engine-unplug-failed'));
		const row = '[data-pipeline="unplug"] button.run';
		await press(session, row, 'Start');
		await session.waitBox(row, 'Stop');
		await waitFor(async () => sinkInputs() !== '', 'the speaker stream');
		await shot(session, 'page-engine-01-running');

		const module = pactl('list', 'short', 'modules')
			.split('\n')
			.find((line) => line.includes('source_name=tessel_tone '))
			?.split('\t')[0];
		expect(module).toBeDefined();
		pactl('unload-module', module!);
		const said = await waitFor(async () => (await toasts()).find((text) => text.includes('the microphone was disconnected')), 'the page to say the microphone went');
		expect(said).toMatch(/^An input stopped: the microphone was disconnected \(input: .+\)$/);
		// The engine plays on without its input, and the page shows it running.
		expect(await textOf(session, row)).toBe('Stop');
		expect(sinkInputs()).not.toBe('');
		await shot(session, 'page-engine-02-unplugged');

		await press(session, row, 'Stop');
		await session.waitBox(row, 'Start');
		await waitFor(async () => sinkInputs() === '', 'the speaker stream to end');
		expect(run.driver.output).not.toContain('already running');
		await shot(session, 'page-engine-03-stopped');
		// Plugged back in for the next runs.
		pactl('load-module', 'module-remap-source', 'source_name=tessel_tone', 'master=tessel_tone_sink.monitor', 'channels=2', `source_properties="device.description='${TONE}'"`);
	});

	it('undoes a gain cut made while running all the way to the speaker', async () => {
		onTestFailed(() => grab('page-engine-undo-failed'));
		await openPipeline(session, 'undo');
		await pressRun(session, 'Start');
		await waitFor(async () => (await meterPercent('out')) > 80, 'the speaker meter at the tone level (-6 dBFS, 90 %)');
		await shot(session, 'page-engine-04-undo-running');

		// -20 dB typed into the gain's field, as a person does.
		const reconciles = () => (run.driver.output.match(/reconciling pipeline/g) ?? []).length;
		const before = reconciles();
		await press(session, `${node('gain')} input.value`);
		xdotool(['type', '--delay', '30', '--', '-20'], session.display);
		xdotool(['key', 'Return'], session.display);
		await waitFor(async () => (await meterPercent('out')) < 65, 'the speaker meter 20 dB down (57 %)');
		await waitFor(async () => reconciles() > before, 'the engine to take the edited graph');
		await shot(session, 'page-engine-05-gain-cut');

		// Ctrl+Z on the canvas: the panel and the speaker both come back.
		const area = await session.waitBox('[aria-label="Flow editor"]');
		await clickAt(session, { x: Math.round(area.x + area.width - 40), y: Math.round(area.y + area.height - 40) });
		const undone = reconciles();
		xdotool(['key', 'ctrl+z'], session.display);
		await waitFor(async () => (await session.execute<string>(`return document.querySelector(arguments[0]).value;`, `${node('gain')} input.value`)) === '0.0 dB', 'the gain field back at 0.0 dB');
		await waitFor(async () => reconciles() > undone, 'the engine to take the undone graph');
		await waitFor(async () => (await meterPercent('out')) > 80, 'the speaker meter back at the tone level');
		await shot(session, 'page-engine-06-undone');
		await pressRun(session, 'Stop');
	});

	it('opens a wide pipeline with legible node text and places new nodes in free space in view, also at 1024 x 640', async () => {
		onTestFailed(() => grab('page-engine-zoom-failed'));
		await openPipeline(session, 'wide');
		const zoom = await session.execute<number>(`return Number(/scale\\(([\\d.]+)\\)/.exec(document.querySelector('.svelte-flow__viewport').style.transform)[1]);`);
		const textPx = await session.execute<number>(`return parseFloat(getComputedStyle(document.querySelector('.param-slider')).fontSize);`);
		expect(textPx * zoom).toBeGreaterThanOrEqual(11);
		// The pipeline's start is in view: the first node's top-left corner.
		const opened = await layout();
		const first = opened.nodes.find((n) => n.id === 'n0')!;
		expect(first.x).toBeGreaterThanOrEqual(opened.view.x);
		expect(first.y).toBeGreaterThanOrEqual(opened.view.y);
		await shot(session, 'page-engine-07-wide-opened');

		const addAndCheck = async (kind: string, label: string) => {
			const count = (await layout()).nodes.length;
			await press(session, `button[aria-label="Add ${label}"]`);
			await waitFor(async () => (await layout()).nodes.length === count + 1, `a ${kind} node added`);
			await canvasAtRest(session);
			const { view, nodes } = await layout();
			const added = nodes[nodes.length - 1];
			expect(added.x).toBeGreaterThanOrEqual(view.x);
			expect(added.y).toBeGreaterThanOrEqual(view.y);
			expect(added.x + added.width).toBeLessThanOrEqual(view.x + view.width);
			expect(added.y + added.height).toBeLessThanOrEqual(view.y + view.height);
			for (const other of nodes.slice(0, -1)) {
				const apart = added.x >= other.x + other.width || other.x >= added.x + added.width || added.y >= other.y + other.height || other.y >= added.y + added.height;
				expect(apart, `${kind} clear of ${other.id}`).toBe(true);
			}
			return view;
		};
		await addAndCheck('speaker', 'Speaker');
		await shot(session, 'page-engine-08-added');

		const window = mainWindow();
		xdotool(['windowsize', window, '1024', '640'], session.display);
		await waitFor(async () => (await session.execute<number>(`return window.innerWidth;`)) === 1024, 'the window at 1024 x 640');
		const view = await addAndCheck('level meter', 'Level Meter');
		expect(view.width).toBeGreaterThan(0);
		await shot(session, 'page-engine-09-small-window');
	});
});
