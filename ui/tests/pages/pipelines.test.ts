// The pipeline list and the audio engine store as a person sees them, on the in-page fake core: templates, a
// rename in the editor shown on the list, starting and stopping from the list (once per press), the running time
// on the fake clock (and what its ticks cost the page), the recorder's file choice, the launch re-activation with its 3 s re-check, and deletion.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { facilityCalls, fakeCalls, openPage, savedFile, screenshotPath, storedPipeline, type PageScript, usePageRun } from '../support/pages';

const run = usePageRun();

const open = (path: string, script?: PageScript) => openPage(run.browser, run.server.origin, path, script);
const LOCAL = { organizationId: '__local__', teamId: '__local__' };

function pipelinesFile(records: ReturnType<typeof storedPipeline>[], extra: Record<string, unknown> = {}) {
	return { 'pipelines.json': { ...Object.fromEntries(records.map((r) => [`pipeline:${r.id}`, r])), ...extra } };
}

type StoredDoc = { nodes: { id: string; kind: string; data: Record<string, unknown> }[]; edges: { source: string; target: string; targetHandle: string; sourceHandle: string }[] };

async function storedDocs(page: Page): Promise<StoredDoc[]> {
	const file = (await savedFile(page, 'pipelines.json')) ?? {};
	return Object.entries(file)
		.filter(([key]) => key.startsWith('pipeline:'))
		.map(([, value]) => value as StoredDoc);
}

async function pickTemplate(page: Page, name: string) {
	await page.getByRole('button', { name: 'New pipeline' }).first().click();
	const dialog = page.getByRole('dialog', { name: 'New pipeline' });
	await dialog.waitFor();
	await dialog.getByRole('button', { name: new RegExp(`^${name}`) }).click();
}

describe('pipeline list', () => {
	it('shows the empty state and builds "Voice ducking" as five nodes and eight cables', async () => {
		const page = await open('/');
		await page.getByText('No pipelines yet').waitFor();
		await page.screenshot({ path: screenshotPath('pipelines-empty') });
		await page.getByRole('button', { name: 'New pipeline' }).first().click();
		const dialog = page.getByRole('dialog', { name: 'New pipeline' });
		await dialog.getByText('Start from a wired layout, or an empty canvas.').waitFor();
		expect(await dialog.locator('[data-template]').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-template')))).toEqual([
			'blank',
			'push-to-talk',
			'voice-ducking',
			'safe-game-audio',
			'clean-mic',
			'full-voice-and-ducking'
		]);
		await page.screenshot({ path: screenshotPath('pipelines-template-picker') });
		await dialog.getByRole('button', { name: /^Voice ducking/ }).click();
		await page.waitForURL(/\/pipelines\/[a-z0-9]+$/);
		const [doc] = await storedDocs(page);
		expect(doc.nodes).toHaveLength(5);
		expect(doc.edges).toHaveLength(8);
		const comp = doc.nodes.find((n) => n.kind === 'compressor')!;
		expect(comp.data).toEqual({ thresholdDb: -35, ratio: 5, attackMs: 100, releaseMs: 1000, kneeDb: 0, makeupDb: 0, bypassed: false });
		const mic = doc.nodes.find((n) => n.kind === 'microphone')!;
		expect(doc.edges.filter((e) => e.source === mic.id && e.target === comp.id).map((e) => e.targetHandle)).toEqual(['sidechain']);
		expect(page.url()).toContain(`/pipelines/${(doc as unknown as { id: string }).id}`);
		await page.context().close();
	});

	it('starts "Push to talk" muted, names a new pipeline after the count, and creates nothing on Escape', async () => {
		const records = [1, 2, 3].map((n) => storedPipeline(`p${n}`, n === 1 ? 'Pipeline 4' : `Other ${n}`));
		const page = await open('/', { stores: pipelinesFile(records) });
		await page.locator('[data-pipeline]').nth(2).waitFor();
		await page.getByRole('button', { name: 'New pipeline' }).click();
		await page.getByRole('dialog', { name: 'New pipeline' }).waitFor();
		await page.keyboard.press('Escape');
		await page.getByRole('dialog').waitFor({ state: 'detached' });
		expect(await storedDocs(page)).toHaveLength(3);
		await pickTemplate(page, 'Push to talk');
		await page.waitForURL(/\/pipelines\//);
		const docs = (await storedDocs(page)) as unknown as (StoredDoc & { name: string })[];
		expect(docs).toHaveLength(4);
		const created = docs.find((d) => d.nodes.length === 3)!;
		expect(created.name).toBe('Pipeline 4');
		expect(created.nodes.find((n) => n.kind === 'mute')!.data).toEqual({ muted: true, bypassed: false });
		await page.context().close();
	});

	it('shows a pipeline renamed in the editor at the top of the list, reading back only that pipeline', async () => {
		const nodes = [{ id: 'g', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0, bypassed: false } }];
		const records = Array.from({ length: 30 }, (_, i) => storedPipeline(`p${i}`, `Stored ${i}`, nodes, [], { updatedAt: Date.now() - 3_600_000 - i * 60_000 }));
		const page = await open('/', { stores: pipelinesFile(records) });
		const rows = page.locator('[data-pipeline]');
		await rows.nth(29).waitFor();
		const order = await rows.evaluateAll((list) => list.map((row) => row.getAttribute('data-pipeline')));
		const lists = (await facilityCalls(page, 'plugin:store|entries')).length;
		await page.locator('[data-pipeline="p20"] a').click();
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.getByRole('textbox', { name: 'Pipeline name' }).fill('Renamed in the editor');
		await expect.poll(async () => ((await savedFile(page, 'pipelines.json'))!['pipeline:p20'] as { name: string }).name).toBe('Renamed in the editor');
		await page.getByRole('link', { name: 'Pipelines' }).click();
		await page.waitForURL((url) => url.pathname === '/');
		await expect.poll(() => rows.first().locator('.name').textContent()).toBe('Renamed in the editor');
		expect(await rows.first().locator('.meta').textContent()).toMatch(/^\s*1 nodes · updated \d+s ago\s*$/);
		expect(await rows.evaluateAll((list) => list.map((row) => row.getAttribute('data-pipeline')))).toEqual(['p20', ...order.filter((id) => id !== 'p20')]);
		expect(await rows.nth(1).locator('.name').textContent()).toBe('Stored 0');
		await page.screenshot({ path: screenshotPath('pipelines-renamed') });
		// The list was read once, when the page loaded; the editor's saves each read back their one pipeline.
		expect((await facilityCalls(page, 'plugin:store|entries')).length).toBe(lists);
		await page.context().close();
	});

	it('starts once for a double press, disables the other rows while one runs, and counts 59:59 to 1:00:00', async () => {
		const records = [storedPipeline('a', 'Alpha'), storedPipeline('b', 'Beta')];
		const page = await open('/', { stores: pipelinesFile(records), clock: true });
		const row = (id: string) => page.locator(`[data-pipeline="${id}"]`);
		await row('a').waitFor();
		// The clock stands still between the steps: on a loaded machine a slow step (the screenshot) would otherwise
		// carry the running time past the second it waits for.
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
		await row('a').getByRole('button', { name: 'Start' }).evaluate((button: HTMLButtonElement) => {
			button.click();
			button.click();
		});
		await row('a').getByRole('button', { name: 'Stop' }).waitFor();
		expect(await fakeCalls(page, 'start_pipeline')).toHaveLength(1);
		expect(await row('b').getByRole('button', { name: 'Start' }).isDisabled()).toBe(true);
		expect(await row('a').getByRole('button', { name: 'Stop' }).getAttribute('title')).toBe('Stop pipeline');
		await page.clock.fastForward(3599_000);
		await row('a').getByText('59:59').waitFor();
		await page.screenshot({ path: screenshotPath('pipelines-running') });
		await page.clock.fastForward(1000);
		await row('a').getByText('1:00:00').waitFor();
		await row('a').getByRole('button', { name: 'Stop' }).click();
		await row('a').getByRole('button', { name: 'Start' }).waitFor();
		expect(await fakeCalls(page, 'stop_pipeline')).toHaveLength(1);
		expect(await row('b').getByRole('button', { name: 'Start' }).isDisabled()).toBe(false);
		await page.context().close();
	});

	it('writes the running time once a second and nothing more: no update cycle of the page a tick', async () => {
		const page = await open('/', { stores: pipelinesFile([storedPipeline('a', 'Alpha')]), clock: true });
		const row = page.locator('[data-pipeline="a"]');
		await row.waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
		await row.getByRole('button', { name: 'Start' }).click();
		await row.getByTestId('running-time').getByText('0:00').waitFor();
		const started = await page.evaluate(() => {
			type Writes = { __writes: [number, string, string][] };
			const box = document.querySelector('[data-testid="running-time"]')!;
			const writes: Writes['__writes'] = ((window as unknown as Writes).__writes = []);
			new MutationObserver((records) => {
				for (const record of records) writes.push([Date.now(), record.type, box.textContent ?? '']);
			}).observe(box, { subtree: true, characterData: true, childList: true, attributes: true });
			return Date.now();
		});
		const writes = () => page.evaluate(() => (window as unknown as { __writes: [number, string, string][] }).__writes.splice(0));
		// What the page's own scripts allocate over a minute of ticks (the fake clock's and the test's are left out):
		// before, each new second was a reactive update of about 6 KB.
		const cdp = await page.context().newCDPSession(page);
		await cdp.send('HeapProfiler.enable');
		await cdp.send('HeapProfiler.startSampling', { samplingInterval: 256, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true });
		await page.clock.runFor(60_000);
		const { profile } = (await cdp.send('HeapProfiler.stopSampling')) as { profile: { head: HeapNode } };
		type HeapNode = { callFrame: { url: string }; selfSize: number; children: HeapNode[] };
		const appBytes = (node: HeapNode, underApp: boolean): number => {
			const inApp = underApp || node.callFrame.url.includes('/_app/');
			return (inApp ? node.selfSize : 0) + node.children.reduce((sum, child) => sum + appBytes(child, inApp), 0);
		};
		const allocated = appBytes(profile.head, false);
		// Each new second is one write of the text on its own second, the box's shape left as it is ("6:66").
		const minute = await writes();
		expect(minute.map(([at]) => at - started)).toEqual(Array.from({ length: 60 }, (_, i) => (i + 1) * 1000));
		expect(new Set(minute.map(([, type]) => type))).toEqual(new Set(['characterData']));
		expect(minute.at(-1)![2]).toBe('1:00');
		expect(allocated).toBeLessThan(48 * 1024);
		// The row's "updated …" still follows the time (stored a minute before the page opened).
		expect(await row.locator('.meta').textContent()).toMatch(/updated 2m ago/);
		// The shape is written when it changes, 9:59 to 10:00.
		await page.clock.runFor(539_000);
		expect((await writes()).filter(([, type]) => type === 'attributes')).toEqual([]);
		await page.clock.runFor(1000);
		expect((await writes()).map(([, type, text]) => [type, text])).toEqual([
			['characterData', '10:00'],
			['attributes', '10:00']
		]);
		expect(await row.getByTestId('running-time').locator('.steady').getAttribute('data-shape')).toBe('66:66');
		expect(await row.locator('.meta').textContent()).toMatch(/updated 11m ago/);
		await page.context().close();
	});

	it('deletes after a confirmation and never opens or starts a pipeline of a newer version', async () => {
		const records = [storedPipeline('new', 'From the future', [], [], { version: 9 }), storedPipeline('old', 'Plain')];
		const page = await open('/', { stores: pipelinesFile(records) });
		const newer = page.locator('[data-pipeline="new"]');
		await newer.getByText('newer version', { exact: true }).waitFor();
		expect(await newer.locator('a').count()).toBe(0);
		expect(await newer.getByRole('button', { name: 'Start' }).isDisabled()).toBe(true);
		await newer.getByRole('button', { name: 'Delete pipeline' }).click();
		const confirm = page.getByRole('dialog', { name: 'Delete "From the future"?' });
		await confirm.getByText('This pipeline and its snapshot history will be permanently removed.').waitFor();
		await confirm.getByRole('button', { name: 'Delete' }).click();
		await newer.waitFor({ state: 'detached' });
		expect(new URL(page.url()).pathname).toBe('/');
		expect((await savedFile(page, 'pipelines.json'))!['pipeline:new']).toBeUndefined();
		await page.context().close();
	});
});

describe('audio engine store', () => {
	const recorder = storedPipeline(
		'rec',
		'Recorder',
		[
			{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: 'Fake Microphone' } },
			{ id: 'file1', kind: 'fileRecording', position: { x: 300, y: 0 }, data: { filePath: '/old.wav', format: { kind: 'wav', bitDepth: 'f32' }, allowOverwrite: false, channels: 2 } }
		],
		[{ id: 'e', source: 'mic', sourceHandle: 'ch1', target: 'file1', targetHandle: 'ch1' }]
	);
	// The first start is refused because the recorder's file exists; later starts run.
	const refuseOnce = `(args, core) => {
		const state = window.testState;
		state.starts = (state.starts ?? 0) + 1;
		if (state.starts === 1) throw core.fail('invalid graph: choose-file (node file1): file already exists', { chooseFileNodeId: 'file1' });
		core.running = args.pipelineId;
		core.emit('audio://state', { kind: 'started', pipelineId: args.pipelineId });
		return null;
	}`;

	it('asks for a WAV file when the recorder cannot write, and starts nothing when the dialog is cancelled', async () => {
		const page = await open('/', { stores: pipelinesFile([recorder]), handlers: { start_pipeline: refuseOnce }, dialogPath: null });
		await page.locator('[data-pipeline="rec"]').getByRole('button', { name: 'Start' }).click();
		await page.waitForFunction(() => !document.querySelector('[data-pipeline="rec"] button.run')!.textContent!.includes('…'));
		const [save] = await facilityCalls(page, 'plugin:dialog|save');
		expect(save.args.options).toEqual({ title: 'Save recording', filters: [{ name: 'WAV', extensions: ['wav'] }] });
		expect(await fakeCalls(page, 'start_pipeline')).toHaveLength(1);
		expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
		expect(await page.locator('[data-pipeline="rec"]').getByRole('button', { name: 'Start' }).isEnabled()).toBe(true);
		await page.context().close();
	});

	it('starts with the chosen file, allowed to overwrite, and keeps the path in the pipeline', async () => {
		const page = await open('/', { stores: pipelinesFile([recorder]), handlers: { start_pipeline: refuseOnce }, dialogPath: '/chosen/take.wav' });
		await page.locator('[data-pipeline="rec"]').getByRole('button', { name: 'Start' }).click();
		await page.locator('[data-pipeline="rec"]').getByRole('button', { name: 'Stop' }).waitFor();
		const starts = await fakeCalls(page, 'start_pipeline');
		expect(starts).toHaveLength(2);
		const graph = starts[1].args.graph as StoredDoc;
		expect(graph.nodes.find((n) => n.id === 'file1')!.data).toMatchObject({ filePath: '/chosen/take.wav', allowOverwrite: true });
		await page.waitForFunction(async () => {
			const file = (window as unknown as { __tesselFakeCore: { facilities: { savedFile(p: string): Record<string, { nodes: { id: string; data: { filePath: string } }[] }> } } }).__tesselFakeCore.facilities.savedFile('pipelines.json');
			return file['pipeline:rec'].nodes.find((n) => n.id === 'file1')!.data.filePath === '/chosen/take.wav';
		});
		// The row shows the pipeline as stored now: saved a minute before the test, updated again just now.
		await expect.poll(() => page.locator('[data-pipeline="rec"] .meta').textContent()).toMatch(/updated \d+s ago/);
		await page.context().close();
	});

	it('hands the file choice to an open editor instead of opening a dialog', async () => {
		const page = await open('/', { stores: pipelinesFile([recorder]), handlers: { start_pipeline: refuseOnce }, dialogPath: '/never.wav' });
		const choice = await page.evaluate(async () => {
			const test = (window as unknown as { __tesselTest: { publishEditor(a: object): void; start(id: string): Promise<void>; fileChoice(): object } }).__tesselTest;
			test.publishEditor({ getSnapshot: () => null });
			await test.start('rec');
			return test.fileChoice();
		});
		expect(choice).toEqual({ chooseFileNodeId: 'file1', pendingRetryPipelineId: 'rec' });
		expect(await facilityCalls(page, 'plugin:dialog|save')).toEqual([]);
		expect(await fakeCalls(page, 'start_pipeline')).toHaveLength(1);
		await page.context().close();
	});

	it('leaves missing inputs out at launch and re-wires when the set of missing inputs changes (3 s re-check)', async () => {
		const nodes = [
			{ id: 'app', kind: 'appAudio', position: { x: 0, y: 0 }, data: { bundleId: 'game', volume: 1 } },
			{ id: 'song', kind: 'audioFile', position: { x: 0, y: 300 }, data: { filePath: '/music/song.wav', loopEnabled: false, volume: 1, autoStart: true } },
			{ id: 'out', kind: 'speaker', position: { x: 300, y: 0 }, data: { deviceId: 'Fake Speakers' } }
		];
		const edges = [
			{ id: 'e1', source: 'app', sourceHandle: 'ch1', target: 'out', targetHandle: 'ch1' },
			{ id: 'e2', source: 'song', sourceHandle: 'ch1', target: 'out', targetHandle: 'ch2' }
		];
		const page = await open('/', {
			clock: true,
			stores: pipelinesFile([storedPipeline('live', 'Live', nodes, edges)], { activePipelineId: { id: 'live', scope: LOCAL } }),
			handlers: {
				// The game runs only once testState.gameRunning is set; the song exists until testState.songGone.
				list_audio_applications: `() => (window.testState.gameRunning ? [{ bundleId: 'game', name: 'Game' }] : [])`,
				path_exists: `() => !window.testState.songGone`,
				reconcile_pipeline: `(args) => { window.testState.reconciled = (window.testState.reconciled ?? []).concat([args.graph]); return null; }`
			}
		});
		await page.locator('[data-pipeline="live"]').getByRole('button', { name: 'Stop' }).waitFor();
		const [start] = await fakeCalls(page, 'start_pipeline');
		const started = start.args.graph as StoredDoc;
		expect(started.nodes.map((n) => n.id)).toEqual(['song', 'out']);
		expect(started.edges.map((e) => e.source)).toEqual(['song']);

		// One input comes back while another goes away: the count stays 1, the set changes.
		await page.evaluate(() => Object.assign((window as unknown as { testState: object }).testState, { gameRunning: true, songGone: true }));
		await page.clock.runFor(3000);
		await page.waitForFunction(() => ((window as unknown as { testState: { reconciled?: unknown[] } }).testState.reconciled ?? []).length === 1);
		const [rewired] = await page.evaluate(() => (window as unknown as { testState: { reconciled: StoredDoc[] } }).testState.reconciled);
		expect(rewired.nodes.map((n) => n.id)).toEqual(['app', 'out']);

		// Everything available: the full graph, and the loop ends.
		await page.evaluate(() => ((window as unknown as { testState: { songGone: boolean } }).testState.songGone = false));
		await page.clock.runFor(3000);
		await page.waitForFunction(() => ((window as unknown as { testState: { reconciled?: unknown[] } }).testState.reconciled ?? []).length === 2);
		await page.clock.runFor(9000);
		const reconciled = await page.evaluate(() => (window as unknown as { testState: { reconciled: StoredDoc[] } }).testState.reconciled);
		expect(reconciled).toHaveLength(2);
		expect(reconciled[1].nodes.map((n) => n.id)).toEqual(['app', 'song', 'out']);
		const checks = (await fakeCalls(page, 'path_exists')).length;
		await page.clock.runFor(6000);
		expect((await fakeCalls(page, 'path_exists')).length).toBe(checks);
		await page.context().close();
	});

	it('shows a running pipeline when its start timed out but the engine started it', async () => {
		const page = await open('/', {
			stores: pipelinesFile([storedPipeline('slow', 'Slow')]),
			handlers: {
				start_pipeline: `(args, core) => {
					core.running = args.pipelineId;
					throw core.fail('audio stream error: audio thread did not respond within 5s', { timedOut: true });
				}`
			}
		});
		await page.locator('[data-pipeline="slow"]').getByRole('button', { name: 'Start' }).click();
		await page.locator('[data-pipeline="slow"]').getByRole('button', { name: 'Stop' }).waitFor();
		expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
		await page.context().close();
	});

	type Core = { __tesselFakeCore: { running: string | null; emit(e: string, p: unknown): void } };

	it('keeps offering Stop after an input fails while the engine runs, and stops it', async () => {
		const page = await open('/', { stores: pipelinesFile([storedPipeline('s', 'Speakers')]) });
		const row = page.locator('[data-pipeline="s"]');
		await row.getByRole('button', { name: 'Start' }).click();
		await row.getByRole('button', { name: 'Stop' }).waitFor();
		await page.evaluate(() => (window as unknown as Core).__tesselFakeCore.emit('audio://state', { kind: 'error', message: 'input: Entity killed (12)' }));
		await page.getByText('An input stopped: the microphone was disconnected (input: Entity killed (12))').waitFor();
		await expect.poll(async () => (await fakeCalls(page, 'active_pipeline_id')).length).toBeGreaterThan(1);
		expect(await row.getByRole('button', { name: 'Stop' }).isEnabled()).toBe(true);
		await page.screenshot({ path: screenshotPath('pipelines-input-failed-running') });
		await row.getByRole('button', { name: 'Stop' }).click();
		await row.getByRole('button', { name: 'Start' }).waitFor();
		expect(await fakeCalls(page, 'stop_pipeline')).toHaveLength(1);
		await page.context().close();
	});

	it('offers Stop for a pipeline the core runs that the list does not hold, learnt after an input error', async () => {
		const page = await open('/', { stores: pipelinesFile([storedPipeline('s', 'Speakers')]) });
		const row = page.locator('[data-pipeline="s"]');
		// The core runs a pipeline this page never heard of; an input of it fails.
		await page.evaluate(() => {
			const core = (window as unknown as Core).__tesselFakeCore;
			core.running = 'elsewhere';
			core.emit('audio://state', { kind: 'error', message: 'input: Entity killed (12)' });
		});
		const banner = page.getByTestId('running-unlisted');
		await banner.getByRole('button', { name: 'Stop' }).waitFor();
		expect(await row.getByRole('button', { name: 'Start' }).isDisabled()).toBe(true);
		await banner.getByRole('button', { name: 'Stop' }).click();
		await row.getByRole('button', { name: 'Start' }).waitFor({ state: 'visible' });
		await expect.poll(() => row.getByRole('button', { name: 'Start' }).isEnabled()).toBe(true);
		expect(await banner.count()).toBe(0);
		await page.context().close();
	});

	it('sends no start the core would refuse as already running: Start takes the running state instead', async () => {
		const page = await open('/', { stores: pipelinesFile([storedPipeline('s', 'Speakers')]) });
		const row = page.locator('[data-pipeline="s"]');
		await row.getByRole('button', { name: 'Start' }).waitFor();
		// The engine runs this pipeline without the page having seen it start.
		await page.evaluate(() => ((window as unknown as Core).__tesselFakeCore.running = 's'));
		await row.getByRole('button', { name: 'Start' }).click();
		await row.getByRole('button', { name: 'Stop' }).waitFor();
		expect(await fakeCalls(page, 'start_pipeline')).toHaveLength(0);
		expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
		await page.context().close();
	});

	it('re-wires once per speaker failure and marks the engine stopped when that fails', async () => {
		const page = await open('/', {
			stores: pipelinesFile([storedPipeline('s', 'Speakers')]),
			handlers: { reconcile_pipeline: `() => { window.testState.reconciles = (window.testState.reconciles ?? 0) + 1; throw 'speaker vanished'; }` }
		});
		const emitSpeaker = () => page.evaluate(() => (window as unknown as { __tesselFakeCore: { emit(e: string, p: unknown): void } }).__tesselFakeCore.emit('audio://speaker_error', { nodeId: 'x' }));
		await emitSpeaker();
		expect(await fakeCalls(page, 'reconcile_pipeline')).toHaveLength(0);
		await page.locator('[data-pipeline="s"]').getByRole('button', { name: 'Start' }).click();
		await page.locator('[data-pipeline="s"]').getByRole('button', { name: 'Stop' }).waitFor();
		await emitSpeaker();
		await page.locator('[data-pipeline="s"]').getByRole('button', { name: 'Start' }).waitFor();
		expect(await fakeCalls(page, 'reconcile_pipeline')).toHaveLength(1);
		await page.getByText('speaker vanished').waitFor();
		await page.context().close();
	});
});
