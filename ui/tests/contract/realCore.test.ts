// The front-end against the real headless core (tools/tessel-cmd) through the developer bridge, on a private
// PulseAudio server: the page lists the server's devices, stores a pipeline through the pipeline storage,
// starts it, learns that it runs from "audio://state", and stops it; a pipeline made from a template on the
// pipeline list runs with moving meter values; a pipeline built by hand in the editor (dropped nodes, the server's
// devices chosen on them, cables fanned out with Alt) runs, takes an inserted limiter while the speaker keeps its
// stream, undoes it and is there again after a reload; a panic of the core shows the crash dialog at once and again,
// as a crash of the previous run, at the next start; the logs page sends the debug bundle through the core's
// submit_debug_logs to a loopback HTTPS diagnostics service with a test CA. CTest passes the tool in TESSEL_CMD and
// the loopback server's program in TESSEL_HTTPS_TEST_SERVER.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { createInterface, type Interface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { machine, tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { SINK, SOURCE, startPulseServer, type PulseServer } from '../support/pulseServer';
import { serveBuild, type StaticServer } from '../support/staticServer';
import { screenshotPath } from '../support/pages';

const tool = process.env.TESSEL_CMD;
const httpsServerProgram = process.env.TESSEL_HTTPS_TEST_SERVER;

interface RecordedRequest {
	method: string;
	target: string;
	headers: Record<string, string>;
	body: string;
}

/** The loopback HTTPS diagnostics service: its address, its test CA, and the requests it has recorded. */
interface DiagnosticsService {
	url: string;
	ca: string;
	requests(): Promise<RecordedRequest[]>;
	stop(): Promise<void>;
}

async function startDiagnosticsService(program: string): Promise<DiagnosticsService> {
	const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
	const lines: Interface = createInterface({ input: child.stdout! });
	const waiting: ((line: string) => void)[] = [];
	lines.on('line', (line) => waiting.shift()?.(line));
	const nextLine = () =>
		new Promise<string>((resolve, reject) => {
			const timer = setTimeout(() => reject(new Error('the loopback HTTPS server did not answer')), 20_000);
			waiting.push((line) => {
				clearTimeout(timer);
				resolve(line);
			});
		});
	const hello = JSON.parse(await nextLine()) as { url: string; ca: string };
	return {
		...hello,
		requests: async () => {
			const answer = nextLine();
			child.stdin!.write('requests\n');
			return JSON.parse(await answer) as RecordedRequest[];
		},
		stop: async () => {
			if (child.exitCode !== null) return;
			const ended = new Promise((done) => child.once('exit', done));
			child.stdin!.end();
			await ended;
		}
	};
}

let diagnostics: DiagnosticsService | undefined;

let pulse: PulseServer;
let server: StaticServer;
let browser: Browser;
let core: ChildProcess;
let bridgeUrl: string;
// The core's own data folder (crash log), so no run touches the user's.
const dataHome = mkdtempSync(join(tmpdir(), 'tessel-ui-data-'));

type Hooks = Window & {
	__tesselTest: {
		devices(): Promise<{ inputs: { id: string; name: string }[]; outputs: { id: string; name: string }[] }>;
		savePipeline(record: unknown): Promise<void>;
		invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
		watchMeters(): Promise<void>;
		meters(): { nodeId: string; peaks: number[] }[];
		start(id: string): Promise<void>;
		stop(): Promise<void>;
		engine(): { isRunning: boolean; runningPipelineId: string | null };
	};
};

/** Starts tessel-cmd with the bridge for the page's origin; resolves with the URL it prints. */
function startCore(origin: string): Promise<string> {
	// The debug bundle goes to the loopback service, whose test CA the core trusts through OpenSSL's SSL_CERT_FILE.
	const upload = diagnostics ? { TESSEL_DIAGNOSTICS_URL: diagnostics.url, SSL_CERT_FILE: diagnostics.ca } : {};
	core = spawn(tool!, ['--bridge', '--bridge-origin', origin], { env: { ...pulse.env, XDG_DATA_HOME: dataHome, ...upload }, stdio: ['pipe', 'ignore', 'pipe'] });
	return new Promise((resolve, reject) => {
		let text = '';
		const timer = setTimeout(() => reject(new Error(`tessel-cmd printed no bridge line: ${text}`)), 20_000);
		core.stderr!.on('data', (chunk) => {
			text += chunk;
			const match = /^bridge: (ws:\/\/\S+)$/m.exec(text);
			if (match) {
				clearTimeout(timer);
				resolve(match[1]);
			}
		});
		core.once('exit', (code) => reject(new Error(`tessel-cmd ended (${code}): ${text}`)));
	});
}

beforeAll(async () => {
	if (!tool) return;
	pulse = await startPulseServer();
	if (httpsServerProgram) diagnostics = await startDiagnosticsService(httpsServerProgram);
	server = await serveBuild();
	bridgeUrl = await startCore(server.origin);
	browser = await launchBrowser();
});
/** Closing its input ends tessel-cmd: it stops any running pipeline and exits. */
async function endCore(): Promise<void> {
	if (core && core.exitCode === null) {
		core.stdin!.end();
		await new Promise((done) => core.once('exit', done));
	}
}

afterAll(async () => {
	await browser?.close();
	await endCore();
	await server?.close();
	await pulse?.stop();
	await diagnostics?.stop();
	rmSync(dataHome, { recursive: true, force: true });
});

async function openApp(path = '/'): Promise<Page> {
	const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
	await page.goto(`${server.origin}${path}?bridge=${encodeURIComponent(bridgeUrl)}`);
	await page.waitForFunction(() => !!(window as unknown as Hooks).__tesselTest);
	return page;
}

const hooks = (page: Page) => page.evaluate(() => (window as unknown as Hooks).__tesselTest.engine());

describe.skipIf(!tool)('real core through the developer bridge', () => {
	it('lists devices, starts a stored pipeline, hears "audio://state" and stops it', async () => {
		const page = await browser.newPage();
		const failures: string[] = [];
		page.on('pageerror', (error) => failures.push(error.message));
		await page.goto(`${server.origin}/?bridge=${encodeURIComponent(bridgeUrl)}`);
		await page.waitForFunction(() => !!(window as unknown as Hooks).__tesselTest);

		const devices = await page.evaluate(() => (window as unknown as Hooks).__tesselTest.devices());
		expect(devices.inputs.map((d) => d.name)).toContain(SOURCE);
		expect(devices.outputs.map((d) => d.name)).toContain(SINK);

		const pipeline = {
			id: 'contract-pipeline',
			name: 'Contract',
			createdAt: Date.now(),
			updatedAt: Date.now(),
			nodes: [
				{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: SOURCE } },
				{ id: 'gain', kind: 'gain', position: { x: 200, y: 0 }, data: { gainDb: -6, bypassed: false } },
				{ id: 'out', kind: 'speaker', position: { x: 400, y: 0 }, data: { deviceId: SINK } }
			],
			// One cable per channel, as the editor makes them.
			edges: [1, 2].flatMap((ch) => [
				{ id: `a${ch}`, source: 'mic', sourceHandle: `ch${ch}`, target: 'gain', targetHandle: `ch${ch}` },
				{ id: `b${ch}`, source: 'gain', sourceHandle: `ch${ch}`, target: 'out', targetHandle: `ch${ch}` }
			])
		};
		await page.evaluate(async (record) => {
			const test = (window as unknown as Hooks).__tesselTest;
			await test.savePipeline(record);
			await test.start(record.id);
		}, pipeline);
		// Running state comes only from the core's "audio://state" event.
		await page.waitForFunction(() => (window as unknown as Hooks).__tesselTest.engine().isRunning, undefined, { timeout: 20_000 });
		expect(await hooks(page)).toEqual({ isRunning: true, runningPipelineId: 'contract-pipeline' });
		await page.screenshot({ path: 'test-results/contract-running.png' });

		await page.evaluate(() => (window as unknown as Hooks).__tesselTest.stop());
		await page.waitForFunction(() => !(window as unknown as Hooks).__tesselTest.engine().isRunning, undefined, { timeout: 20_000 });
		expect(await hooks(page)).toEqual({ isRunning: false, runningPipelineId: null });
		expect(failures).toEqual([]);
		await page.close();
	});

	it('hands over the facts beside an error text: the refused recorder and a reconcile with nothing running', async () => {
		const page = await openApp();
		const failures = await page.evaluate(async (source) => {
			const test = (window as unknown as Hooks).__tesselTest;
			const graph = {
				nodes: [
					{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: source } },
					{ id: 'rec', kind: 'fileRecording', position: { x: 200, y: 0 }, data: { filePath: '/no/such/folder/take.wav' } }
				],
				edges: [{ id: 'e', source: 'mic', sourceHandle: 'ch1', target: 'rec', targetHandle: 'ch1' }]
			};
			const seen = (error: unknown) => {
				const failure = error as { message?: string; facts?: unknown };
				return { text: typeof error === 'string' ? error : failure.message, facts: failure.facts ?? null };
			};
			return [
				await test.invoke('start_pipeline', { pipelineId: 'refused', graph }).catch(seen),
				await test.invoke('reconcile_pipeline', { graph }).catch(seen)
			];
		}, SOURCE);
		expect(failures).toEqual([
			{ text: 'invalid graph: choose-file (node rec): directory does not exist', facts: { chooseFileNodeId: 'rec' } },
			{ text: 'not running', facts: { notRunning: true } }
		]);
		await page.close();
	});

	it('runs a pipeline made from a template on the list, with moving meter values, and stops it', async () => {
		const folder = mkdtempSync(join(tmpdir(), 'tessel-ui-tone-'));
		const tone = join(folder, 'tone.wav');
		// A tone whose loudness rises and falls twice a second, so successive meter blocks differ.
		execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', tone, 'synth', '30', 'sine', '440', 'tremolo', '2', '90']);
		const page = await openApp('/');
		const failures: string[] = [];
		page.on('pageerror', (error) => failures.push(error.message));
		await page.getByRole('button', { name: 'New pipeline' }).first().click();
		await page.getByRole('dialog', { name: 'New pipeline' }).getByRole('button', { name: /^Push to talk/ }).click();
		await page.waitForURL(/\/pipelines\/[a-z0-9]+$/);
		const id = new URL(page.url()).pathname.split('/').pop()!;

		// In the editor that opened: choose the devices, unmute, and add a file and a level meter on the way out. The
		// open editor owns the document (it saves its canvas), so the change goes through its actions.
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.evaluate(
			async ({ sink, source, tone }) => {
				type Node = { id: string; kind: string; position: { x: number; y: number }; data: Record<string, unknown> };
				const hooks = (window as unknown as { __tesselTest: { editor(operation: string, ...args: unknown[]): unknown } }).__tesselTest;
				const record = hooks.editor('getSnapshot') as { nodes: Node[]; edges: unknown[] };
				const nodes = record.nodes.map((node) => {
					if (node.kind === 'microphone') return { ...node, data: { ...node.data, deviceId: source } };
					if (node.kind === 'speaker') return { ...node, data: { ...node.data, deviceId: sink } };
					if (node.kind === 'mute') return { ...node, data: { ...node.data, muted: false } };
					return node;
				});
				const speaker = nodes.find((node) => node.kind === 'speaker')!;
				nodes.push(
					{ id: 'tone', kind: 'audioFile', position: { x: 0, y: 300 }, data: { filePath: tone, loopEnabled: true, volume: 1, autoStart: true } },
					{ id: 'meter', kind: 'levelMeter', position: { x: 300, y: 300 }, data: {} }
				);
				const edges = [
					...record.edges,
					...[1, 2].flatMap((ch) => [
						{ id: `t${ch}`, source: 'tone', sourceHandle: `ch${ch}`, target: 'meter', targetHandle: `ch${ch}` },
						{ id: `m${ch}`, source: 'meter', sourceHandle: `ch${ch}`, target: speaker.id, targetHandle: `ch${ch}` }
					])
				];
				hooks.editor('revertToSnapshot', { nodes, edges });
			},
			{ sink: SINK, source: SOURCE, tone }
		);
		await page.getByRole('link', { name: 'Pipelines' }).click();
		const row = page.locator(`[data-pipeline="${id}"]`);
		await row.getByText('5 nodes', { exact: false }).waitFor();
		await page.evaluate(() => (window as unknown as Hooks).__tesselTest.watchMeters());
		await row.getByRole('button', { name: 'Start' }).click();
		await row.getByRole('button', { name: 'Stop' }).waitFor({ timeout: 20_000 });
		await page.waitForFunction(
			() => {
				const peaks = (window as unknown as Hooks).__tesselTest
					.meters()
					.filter((m) => m.nodeId === 'meter' && typeof m.peaks[0] === 'number')
					.map((m) => m.peaks[0]);
				return new Set(peaks.map((p) => p.toFixed(3))).size >= 3 && Math.max(...peaks) > 0.05;
			},
			undefined,
			{ timeout: 20_000 }
		);
		await page.screenshot({ path: screenshotPath('contract-template-running') });
		await row.getByRole('button', { name: 'Stop' }).click();
		await row.getByRole('button', { name: 'Start' }).waitFor({ timeout: 20_000 });
		expect(await hooks(page)).toEqual({ isRunning: false, runningPipelineId: null });
		rmSync(folder, { recursive: true, force: true });
		expect(failures).toEqual([]);
		await page.close();
	});

	it('builds microphone, gain and speaker in the editor, runs them, re-wires an inserted limiter without a new speaker stream, undoes and stops', async () => {
		const now = Date.now();
		const page = await openApp('/');
		const failures: string[] = [];
		page.on('pageerror', (error) => failures.push(error.message));
		await page.evaluate((at) => (window as unknown as Hooks).__tesselTest.savePipeline({ id: 'built', name: 'Built by hand', nodes: [], edges: [], createdAt: at, updatedAt: at }), now);
		await page.goto(`${server.origin}/pipelines/built?bridge=${encodeURIComponent(bridgeUrl)}`);
		const region = page.getByRole('region', { name: 'Flow editor' });
		await region.waitFor();
		const drop = async (kind: string, x: number, y: number) => {
			const data = await page.evaluateHandle((k) => {
				const transfer = new DataTransfer();
				transfer.setData('application/x-qova-tessel-nodekind', k);
				return transfer;
			}, kind);
			await region.dispatchEvent('drop', { dataTransfer: data, clientX: x, clientY: y });
		};
		await drop('microphone', 265, 70);
		await drop('gain', 540, 70);
		await drop('speaker', 560, 420);
		const snapshot = () => page.evaluate(() => (window as unknown as { __tesselTest: { editor(o: string): unknown } }).__tesselTest.editor('getSnapshot')) as Promise<{
			nodes: { id: string; kind: string }[];
			edges: { source: string; target: string }[];
		}>;
		await expect.poll(async () => (await snapshot()).nodes.map((n) => n.kind)).toEqual(['microphone', 'gain', 'speaker']);
		const [mic, gain, speaker] = (await snapshot()).nodes.map((n) => n.id);
		const node = (id: string) => page.locator(`.svelte-flow__node[data-id="${id}"]`);
		await node(mic).getByRole('button', { name: '— Select microphone —' }).click();
		await page.getByRole('option', { name: SOURCE }).click();
		await node(speaker).getByRole('button', { name: '— Select output —' }).click();
		await page.getByRole('option', { name: SINK }).click();
		const handle = (id: string, type: string, channel: number) => page.locator(`.svelte-flow__handle.${type}[data-nodeid="${id}"][data-handleid="ch${channel}"]`);
		const centre = async (locator: ReturnType<typeof handle>) => {
			const box = (await locator.boundingBox())!;
			return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
		};
		// Alt-click arms both output channels; dragging one of them wires both onto consecutive inputs.
		const fanOut = async (from: string, to: string) => {
			await handle(from, 'source', 2).waitFor();
			await page.keyboard.down('Alt');
			for (const channel of [1, 2]) {
				const at = await centre(handle(from, 'source', channel));
				await page.mouse.click(at.x, at.y);
			}
			await page.keyboard.up('Alt');
			const start = await centre(handle(from, 'source', 1));
			const end = await centre(handle(to, 'target', 1));
			await page.mouse.move(start.x, start.y);
			await page.mouse.down();
			await page.mouse.move(end.x, end.y, { steps: 12 });
			await page.mouse.up();
		};
		await fanOut(mic, gain);
		await fanOut(gain, speaker);
		await expect.poll(async () => (await snapshot()).edges.length).toBe(4);
		await page.screenshot({ path: screenshotPath('contract-editor-built') });

		await page.evaluate(() => (window as unknown as Hooks).__tesselTest.watchMeters());
		await page.getByRole('button', { name: 'Start' }).click();
		await page.getByRole('button', { name: 'Stop' }).waitFor({ timeout: 20_000 });
		await page.waitForFunction((id) => (window as unknown as Hooks).__tesselTest.meters().some((m) => m.nodeId === id && m.peaks.length === 2), mic, { timeout: 20_000 });
		const sinkInputs = () => execFileSync('pactl', ['list', 'short', 'sink-inputs'], { env: pulse.env }).toString().trim();
		const streamBefore = sinkInputs();
		expect(streamBefore).not.toBe('');
		await page.screenshot({ path: screenshotPath('contract-editor-running') });

		// One undo step is what changed until the canvas rested for 500 ms, and the start can answer sooner than
		// that: the built pipeline is a step of its own (saved by the autosave's commit, which also records the
		// step) before the limiter goes in, or the undo below would take the whole build back with it.
		const stored = () => page.evaluate(() => (window as unknown as { __tesselTest: { pipeline(id: string): Promise<{ nodes: unknown[]; edges: unknown[] } | null> } }).__tesselTest.pipeline('built'));
		await expect.poll(async () => ((s) => [s?.nodes.length, s?.edges.length])(await stored()), { timeout: 5_000 }).toEqual([3, 4]);

		await drop('limiter', 700, 70);
		await expect.poll(async () => (await snapshot()).nodes.length).toBe(4);
		const limiter = (await snapshot()).nodes[3].id;
		await fanOut(gain, limiter);
		await expect.poll(async () => (await snapshot()).edges.filter((e) => e.target === limiter).length).toBe(2);
		// The re-wire goes out 400 ms after the change; the speaker keeps its stream.
		await page.waitForTimeout(1500);
		expect(await hooks(page)).toEqual({ isRunning: true, runningPipelineId: 'built' });
		expect(sinkInputs()).toBe(streamBefore);
		await page.screenshot({ path: screenshotPath('contract-editor-rewired') });

		await page.mouse.click(400, 700);
		await page.keyboard.press('Control+z');
		await expect.poll(async () => (await snapshot()).edges.filter((e) => e.target === limiter).length).toBe(0);
		expect((await snapshot()).edges).toHaveLength(4);
		await page.waitForTimeout(1000);
		expect(await hooks(page)).toEqual({ isRunning: true, runningPipelineId: 'built' });
		await page.getByRole('button', { name: 'Stop' }).click();
		await page.getByRole('button', { name: 'Start' }).waitFor({ timeout: 20_000 });

		// Opened again, the pipeline is what was built.
		await page.reload();
		await region.waitFor();
		await expect.poll(async () => (await snapshot()).nodes.map((n) => n.kind).slice(0, 3)).toEqual(['microphone', 'gain', 'speaker']);
		const cable = (e: { source: string; target: string }) => `${e.source}>${e.target}`;
		expect((await snapshot()).edges.map(cable)).toEqual([`${mic}>${gain}`, `${mic}>${gain}`, `${gain}>${speaker}`, `${gain}>${speaker}`]);
		await page.screenshot({ path: screenshotPath('contract-editor-reopened') });
		expect(failures).toEqual([]);
		await page.close();
	});

	it.skipIf(!httpsServerProgram)('sends the debug bundle from the logs page to the diagnostics service, redacted', async () => {
		const page = await openApp('/logs');
		const failures: string[] = [];
		page.on('pageerror', (error) => failures.push(error.message));
		// The bundle lists the pipelines' names: one carries a token the redaction must cut.
		await page.evaluate(async () => {
			const now = Date.now();
			await (window as unknown as Hooks).__tesselTest.savePipeline({ id: 'leaky', name: 'Stream access_token=leak-4711 main', nodes: [], edges: [], createdAt: now, updatedAt: now });
		});
		await page.getByRole('button', { name: 'Send debug logs' }).click();
		await page.getByRole('status').filter({ hasText: 'Debug logs sent. Reference: dbg-loopback-1' }).waitFor({ timeout: 30_000 });
		await page.getByText('Submitted debug logs dbg-loopback-1').first().waitFor();
		await page.screenshot({ path: screenshotPath('contract-logs-sent') });

		const requests = await diagnostics!.requests();
		expect(requests).toHaveLength(1);
		const [sent] = requests;
		expect(sent.method).toBe('POST');
		expect(sent.target).toBe('/v1/debug/logs');
		expect(sent.headers['Content-Type']).toBe('application/json');
		const bundle = JSON.parse(sent.body);
		expect(bundle).toMatchObject({ app: 'tessel', appName: 'Qova Tessel', platform: 'linux', arch: machine() });
		expect(bundle.audio.outputs).toContain(SINK);
		expect(bundle.pipelines.names).toContain('Stream access_token=[redacted] main');
		expect(sent.body).not.toContain('leak-4711');
		expect(failures).toEqual([]);
		await page.close();
	});

	it('shows a panic of the core at once, and at the next start as a crash of the previous run', async () => {
		const page = await openApp('/');
		await page.evaluate(() => (window as unknown as Hooks).__tesselTest.invoke('debug_panic'));
		const live = page.getByRole('dialog', { name: 'Something went wrong' });
		await live.getByText('debug: intentional test panic').waitFor({ timeout: 20_000 });
		await page.close();

		await endCore();
		bridgeUrl = await startCore(server.origin);
		const next = await openApp('/');
		const previous = next.getByRole('dialog', { name: 'Qova Tessel crashed last time' });
		await previous.getByTestId('crash-message').filter({ hasText: 'debug: intentional test panic' }).waitFor({ timeout: 20_000 });
		await next.screenshot({ path: screenshotPath('contract-crash-next-start') });
		// The page took the records: the crash log is empty now.
		expect(await next.evaluate(() => (window as unknown as Hooks).__tesselTest.invoke('take_crash_reports'))).toEqual([]);
		await next.close();
	});
});
