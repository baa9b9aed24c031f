// The file recording and audio file panels on the in-page fake core: format changes (extension swap, the
// channel cap removing cables), the recorder's report (time, size, changes pending, the extension caught up
// after the run), the editor's start retry when the recorder's file must be chosen again, and the audio file
// player's transport against the playback report.
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { emit, facilityCalls, fakeCalls, openPage, savedFile, screenshotPath, storedPipeline, type PageScript, usePageRun } from '../support/pages';
import { defaultNodeData } from '../../src/lib/nodes/nodeDataDefaults';

const run = usePageRun();

interface Doc {
	nodes: { id: string; data: Record<string, unknown> }[];
	edges: { id: string; target: string; targetHandle: string }[];
}

type Placed = { id: string; kind: string; data?: Record<string, unknown> };

async function openWith(nodes: Placed[], edges: unknown[] = [], script: PageScript = {}): Promise<Page> {
	const placed = nodes.map((n, i) => ({ id: n.id, kind: n.kind, position: { x: 40 + i * 360, y: 40 }, data: { ...defaultNodeData(n.kind), ...n.data } }));
	const record = storedPipeline('p', 'Files', placed, edges);
	const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { ...script, stores: { 'pipelines.json': { 'pipeline:p': record } } });
	await page.getByRole('region', { name: 'Flow editor' }).waitFor();
	return page;
}

const node = (page: Page, id: string): Locator => page.locator(`.svelte-flow__node[data-id="${id}"]`);

const snapshot = async (page: Page) =>
	(await page.evaluate(() => (window as unknown as { __tesselTest: { editor(o: string): unknown } }).__tesselTest.editor('getSnapshot'))) as Doc;

const nodeData = async (page: Page, id: string) => (await snapshot(page)).nodes.find((n) => n.id === id)!.data;

const cables = (count: number) =>
	Array.from({ length: count }, (_, i) => ({ id: `e${i + 1}`, source: 'src', sourceHandle: `ch${i + 1}`, target: 'rec', targetHandle: `ch${i + 1}` }));

/** A network input into a WAV recorder of `filePath`, started. */
async function startRecording(filePath: string): Promise<{ page: Page; rec: Locator }> {
	const page = await openWith([
		{ id: 'src', kind: 'netReceiver' },
		{ id: 'rec', kind: 'fileRecording', data: { filePath } }
	], cables(1));
	await page.getByRole('button', { name: 'Start', exact: true }).click();
	await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
	return { page, rec: node(page, 'rec') };
}

describe('file recording panel', () => {
	it('removes the cables above the cap when FLAC with 5 channels becomes Opus, and swaps the extension', async () => {
		const page = await openWith(
			[
				{ id: 'src', kind: 'netReceiver' },
				{ id: 'rec', kind: 'fileRecording', data: { filePath: '/takes/show.v2/take.flac', format: { kind: 'flac', bitDepth: 'i24', compression: 'default' }, channels: 5 } }
			],
			cables(5)
		);
		const rec = node(page, 'rec');
		await rec.getByText('FLAC 24-bit · default · 5 ch').waitFor();
		await rec.getByRole('button', { name: 'Opus' }).click();
		await expect.poll(async () => (await snapshot(page)).edges.map((e) => e.targetHandle).sort()).toEqual(['ch1', 'ch2']);
		expect(await nodeData(page, 'rec')).toMatchObject({
			channels: 2,
			filePath: '/takes/show.v2/take.opus',
			format: { kind: 'opus', bitrate: 128000, application: 'audio' }
		});
		expect(await rec.getByRole('button', { name: 'Multi' }).isDisabled()).toBe(true);
		await rec.getByText('Opus 128 kbps · audio · stereo').waitFor();
		await rec.getByRole('button', { name: '96' }).click();
		await expect.poll(async () => (await nodeData(page, 'rec')).format).toEqual({ kind: 'opus', bitrate: 96000, application: 'audio' });
		// Choosing the kind in use changes nothing.
		await rec.getByRole('button', { name: 'Opus' }).click();
		expect((await nodeData(page, 'rec')).format).toEqual({ kind: 'opus', bitrate: 96000, application: 'audio' });
		await page.screenshot({ path: screenshotPath('panel-file-recording') });
		await page.context().close();
	});

	it('follows the recorder while running: time and size, changes pending, and the extension caught up after the stop', async () => {
		const { page, rec } = await startRecording('/takes/take.wav');
		await emit(page, 'audio://recorder_progress', { nodeId: 'rec', frames: 48000, sampleRate: 48000 });
		await rec.getByText('● REC').waitFor();
		expect(await rec.getByTestId('recording-time').textContent()).toBe('0:01.0');
		expect(await rec.getByTestId('recording-size').textContent()).toBe('375.1 KB');
		await rec.getByRole('button', { name: 'MP3' }).click();
		await rec.getByText('changes pending - restart or choose new file').waitFor();
		expect(await rec.getByTestId('recording-format').textContent()).toBe('WAV 32-bit float · stereo');
		expect((await nodeData(page, 'rec')).filePath).toBe('/takes/take.wav');
		await page.getByRole('button', { name: 'Stop', exact: true }).click();
		await expect.poll(async () => (await nodeData(page, 'rec')).filePath).toBe('/takes/take.mp3');
		await rec.getByText('○').waitFor();
		expect(await rec.getByText('changes pending - restart or choose new file').count()).toBe(0);
		await page.context().close();
	});

	it('shows why a recorder failed instead of a recording that seems to wait: on the node and in a toast', async () => {
		const { page, rec } = await startRecording('/ro/take.wav');
		const reason = 'audio stream error: create /ro/take.wav: Read-only file system (os error 30)';
		await emit(page, 'audio://recorder_progress', { error: reason, frames: 0, nodeId: 'rec', sampleRate: 48000, stopped: true });
		await rec.getByText('✕ failed').waitFor();
		expect(await rec.getByTestId('recording-error').textContent()).toBe(reason);
		await page.getByText(`Recording failed: ${reason}`).waitFor();
		expect(await rec.getByText('● REC').count()).toBe(0);
		await page.screenshot({ path: screenshotPath('panel-file-recording-failed') });
		// Another recorder's report is not this one's.
		await emit(page, 'audio://recorder_progress', { frames: 480000, nodeId: 'other', sampleRate: 48000 });
		expect(await rec.getByTestId('recording-time').textContent()).toBe('0:00.0');
		// The failure belongs to the run: after the stop the panel is ready for the next one.
		await page.getByRole('button', { name: 'Stop', exact: true }).click();
		await rec.getByText('○').waitFor();
		expect(await rec.getByTestId('recording-error').count()).toBe(0);
		await page.context().close();
	});

	it('asks for the file again when the engine refuses the start, and starts with overwrite allowed for that run only', async () => {
		const refuseOnce = `(args, core) => {
			const state = window.testState;
			state.starts = (state.starts ?? 0) + 1;
			if (state.starts === 1) throw core.fail('invalid graph: choose-file (node rec): file already exists', { chooseFileNodeId: 'rec' });
			core.running = args.pipelineId;
			core.emit('audio://state', { kind: 'started', pipelineId: args.pipelineId });
			return null;
		}`;
		const page = await openWith(
			[
				{ id: 'src', kind: 'netReceiver' },
				{ id: 'rec', kind: 'fileRecording', data: { filePath: '/takes/old.mp3', format: { kind: 'mp3', bitrateKbps: 192 } } }
			],
			cables(1),
			{ handlers: { start_pipeline: refuseOnce }, dialogPath: '/takes/new.mp3' }
		);
		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
		const [save] = await facilityCalls(page, 'plugin:dialog|save');
		expect(save.args.options).toEqual({ title: 'Save recording', filters: [{ name: 'MP3', extensions: ['mp3'] }] });
		const starts = await fakeCalls(page, 'start_pipeline');
		expect(starts).toHaveLength(2);
		const started = (starts[1].args.graph as Doc).nodes.find((n) => n.id === 'rec')!.data;
		expect(started).toMatchObject({ filePath: '/takes/new.mp3', allowOverwrite: true });
		expect(await nodeData(page, 'rec')).toMatchObject({ filePath: '/takes/new.mp3', allowOverwrite: false });
		await page.context().close();
	});
});

describe('the answer "Replace" in the save dialog', () => {
	// The engine refuses a recorder whose file exists while overwriting is off, as the core does.
	const refuseExisting = `(args, core) => {
		const rec = args.graph.nodes.find((n) => n.id === 'rec');
		if (rec.data.allowOverwrite !== true) throw core.fail('invalid graph: choose-file (node rec): file already exists', { chooseFileNodeId: 'rec' });
		core.running = args.pipelineId;
		core.emit('audio://state', { kind: 'started', pipelineId: args.pipelineId });
		return null;
	}`;
	const script = (path: string): PageScript => ({ handlers: { start_pipeline: refuseExisting, path_exists: `() => true` }, dialogPath: path });
	const recorder = { id: 'rec', kind: 'fileRecording', data: { filePath: null, format: { kind: 'wav', bitDepth: 'i16' }, allowOverwrite: false } };

	it('counts as leave to replace that file: Start runs without the dialog a second time', async () => {
		const page = await openWith([{ id: 'src', kind: 'netReceiver' }, recorder], cables(1), script('/takes/take.wav'));
		await node(page, 'rec').getByRole('button', { name: 'Choose file' }).click();
		await expect.poll(async () => (await nodeData(page, 'rec')).filePath).toBe('/takes/take.wav');
		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
		expect(await facilityCalls(page, 'plugin:dialog|save')).toHaveLength(1);
		const starts = await fakeCalls(page, 'start_pipeline');
		expect((starts.at(-1)!.args.graph as Doc).nodes.find((n) => n.id === 'rec')!.data).toMatchObject({ filePath: '/takes/take.wav', allowOverwrite: true });
		// The switch keeps its own setting.
		expect(await nodeData(page, 'rec')).toMatchObject({ allowOverwrite: false });
		await page.context().close();
	});

	it('says why before the dialog opens again for a file chosen earlier', async () => {
		const page = await openWith([{ id: 'src', kind: 'netReceiver' }, { ...recorder, data: { ...recorder.data, filePath: '/takes/old.wav' } }], cables(1), script('/takes/old.wav'));
		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await page.getByText('File Recording cannot record into “old.wav”: the file already exists and “Allow overwrite” is off. Choose the file again to replace it, or another one.').waitFor();
		await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
		expect(await facilityCalls(page, 'plugin:dialog|save')).toHaveLength(1);
		await page.screenshot({ path: screenshotPath('recording-replace-why') });
		await page.context().close();
	});
});

describe('audio file panel', () => {
	it('plays the file of the report: format line, fixed outputs, skips, stop and loop', async () => {
		const page = await openWith([{ id: 'af', kind: 'audioFile', data: { filePath: '/music/take.final/voice.wav' } }], [], { dialogPath: '/music/other.flac' });
		const af = node(page, 'af');
		expect(await af.getByTestId('audio-file-position').textContent()).toBe('0:00.0');
		expect(await af.getByRole('slider', { name: 'Position' }).isDisabled()).toBe(true);
		expect(await af.getByRole('button', { name: 'Play', exact: true }).isDisabled()).toBe(true);
		expect(await af.getByRole('button', { name: 'Loop off: stop at end' }).isEnabled()).toBe(true);

		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
		await expect.poll(async () => (await fakeCalls(page, 'set_audio_file_loop')).map((c) => c.args)).toEqual([{ nodeId: 'af', enabled: false }]);
		await emit(page, 'audio://audio_file_progress', { nodeId: 'af', frames: 48000 * 7, totalFrames: 48000 * 10, sampleRate: 48000, channels: 2, paused: false, stopped: false });
		await af.getByText('48 kHz · stereo').waitFor();
		await af.getByText('WAV', { exact: true }).waitFor();
		expect(await af.getByTestId('audio-file-duration').textContent()).toBe('0:10.0');
		await expect.poll(() => af.locator('.svelte-flow__handle.source').count()).toBe(2);

		await af.getByRole('button', { name: 'Skip forward 5 seconds' }).click();
		await af.getByRole('button', { name: 'Stop and rewind to start' }).click();
		await af.getByRole('button', { name: 'Play', exact: true }).waitFor();
		await af.getByRole('button', { name: 'Play', exact: true }).click();
		await af.getByRole('button', { name: 'Pause playback' }).waitFor();
		await af.getByRole('button', { name: 'Loop off: stop at end' }).click();
		await expect.poll(async () => (await fakeCalls(page)).filter((c) => c.command.includes('audio_file')).map((c) => [c.command, c.args])).toEqual([
			['set_audio_file_loop', { nodeId: 'af', enabled: false }],
			['seek_audio_file', { nodeId: 'af', frame: 480000 }],
			['seek_audio_file', { nodeId: 'af', frame: 0 }],
			['set_audio_file_paused', { nodeId: 'af', paused: true }],
			['set_audio_file_paused', { nodeId: 'af', paused: false }],
			['set_audio_file_loop', { nodeId: 'af', enabled: true }]
		]);
		await af.getByRole('button', { name: 'Choose file' }).click();
		await expect.poll(async () => (await nodeData(page, 'af')).filePath).toBe('/music/other.flac');
		const [open] = await facilityCalls(page, 'plugin:dialog|open');
		expect(open.args.options).toMatchObject({ title: 'Pick audio file', multiple: false, directory: false, filters: [{ name: 'Audio', extensions: ['wav', 'flac', 'aif', 'aiff', 'mp3', 'm4a', 'aac', 'opus', 'ogg'] }] });
		await page.screenshot({ path: screenshotPath('panel-audio-file') });

		// A file that fails half-way stops its node, and the node says why.
		await emit(page, 'audio://audio_file_progress', {
			nodeId: 'af', frames: 48000 * 3, totalFrames: 48000 * 10, sampleRate: 48000, channels: 2, stopped: true, paused: false,
			error: 'audio stream error: decode: Invalid data found when processing input'
		});
		await af.getByText('Playback stopped: audio stream error: decode: Invalid data found when processing input').waitFor();
		// It was the pipeline's last file playing: the run ends, and the reason stays on the node.
		await page.getByRole('button', { name: 'Start', exact: true }).waitFor();
		expect(await af.getByTestId('audio-file-error').count()).toBe(1);
		await page.screenshot({ path: screenshotPath('panel-audio-file-failed') });
		expect(await savedFile(page, 'presets.json')).toBeNull();
		await page.context().close();
	});
});
