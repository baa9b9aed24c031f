// The front-end against the real headless core (tools/tessel-cmd) through the developer bridge, on a private
// PulseAudio server: the page lists the server's devices, stores a pipeline through the pipeline storage,
// starts it, learns that it runs from "audio://state", and stops it. CTest passes the tool in TESSEL_CMD.
import { spawn, type ChildProcess } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { SINK, SOURCE, startPulseServer, type PulseServer } from '../support/pulseServer';
import { serveBuild, type StaticServer } from '../support/staticServer';

const tool = process.env.TESSEL_CMD;

let pulse: PulseServer;
let server: StaticServer;
let browser: Browser;
let core: ChildProcess;
let bridgeUrl: string;

type Hooks = Window & {
	__tesselTest: {
		devices(): Promise<{ inputs: { id: string; name: string }[]; outputs: { id: string; name: string }[] }>;
		savePipeline(record: unknown): Promise<void>;
		start(id: string): Promise<void>;
		stop(): Promise<void>;
		engine(): { isRunning: boolean; runningPipelineId: string | null };
	};
};

/** Starts tessel-cmd with the bridge for the page's origin; resolves with the URL it prints. */
function startCore(origin: string): Promise<string> {
	core = spawn(tool!, ['--bridge', '--bridge-origin', origin], { env: pulse.env, stdio: ['pipe', 'ignore', 'pipe'] });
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
	server = await serveBuild();
	bridgeUrl = await startCore(server.origin);
	browser = await launchBrowser();
});
afterAll(async () => {
	await browser?.close();
	// Closing its input ends tessel-cmd: it stops any running pipeline and exits.
	if (core && core.exitCode === null) {
		core.stdin!.end();
		await new Promise((done) => core.once('exit', done));
	}
	await server?.close();
	await pulse?.stop();
});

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
});
