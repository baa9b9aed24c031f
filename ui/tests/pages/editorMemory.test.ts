// The editor's heap while a pipeline runs: the bench's ten-node pipeline open in the editor on the in-page fake
// core, started, and fed the readings the core sends with every panel shown (a level meter's peaks and RMS, four
// gain reductions and a spectrum's 4096-sample scope window, thirty passes a second) while the page clock runs ten
// minutes of them, its timers and frames with them. The heap after a full collection may grow by no more than
// HEAP_GROWTH_LIMIT_MIB between the first minute and the tenth: a page that keeps a small record of every reading
// (its time and node, six a pass) grew by 3.5 MiB; this one grows by about 0.1 MiB, the browser's compiled code.
// The page's elements and event listeners may not pile up either.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage, storedPipeline, usePageRun } from '../support/pages';

const run = usePageRun();

const PASSES_PER_SECOND = 30;
const MINUTES = 10;
const HEAP_GROWTH_LIMIT_MIB = 2;
const NODE_GROWTH_LIMIT = 100;
const MIB = 1024 * 1024;
// Ten minutes of passes take the page two to three minutes of work on a loaded machine.
const TEST_TIMEOUT_MS = 600_000;

const KINDS: [string, string, Record<string, unknown>][] = [
	['mic', 'microphone', { deviceId: 'Fake Microphone' }],
	['gain', 'gain', { gainDb: -3, bypassed: false }],
	['eq', 'eq', { gainsDb: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], bypassed: false }],
	['compressor', 'compressor', { thresholdDb: -18, ratio: 3, attackMs: 10, releaseMs: 100, kneeDb: 6, makeupDb: 0, bypassed: false }],
	['noiseGate', 'noiseGate', { thresholdDb: -40, rangeDb: -40, attackMs: 1, holdMs: 50, releaseMs: 200, bypassed: false }],
	['deEsser', 'deEsser', { frequency: 6500, thresholdDb: -30, ratio: 4, bypassed: false }],
	['limiter', 'limiter', { ceilingDb: -0.3, lookaheadMs: 5, releaseMs: 50, bypassed: false }],
	['levelMeter', 'levelMeter', {}],
	['spectrum', 'spectrum', { smoothing: 0.5 }],
	['speaker', 'speaker', { deviceId: 'Fake Speakers' }]
];

function tenNodePipeline() {
	const position = (i: number) => (i === 8 ? { x: 0, y: 960 } : i === 9 ? { x: 400, y: 960 } : { x: (i % 4) * 300, y: Math.floor(i / 4) * 480 });
	const nodes = KINDS.map(([id, kind, data], i) => ({ id, kind, position: position(i), data }));
	const edges = KINDS.slice(1).map(([id], i) => ({ id: `e${i}`, source: KINDS[i][0], sourceHandle: 'ch1', target: id, targetHandle: 'ch1' }));
	return storedPipeline('bench10', 'Bench ten', nodes, edges);
}

// The core's passes, made in the page on a timer of the page clock, so that running the clock runs them. Every
// pass hands the page new objects, as the parsed events of the real core are: the scope's windows are copies of
// eight windows made once, taken in turn.
function startReadings(page: Page): Promise<void> {
	return page.evaluate((perSecond) => {
		const core = (window as unknown as { __tesselFakeCore: { emit(e: string, p: unknown): void } }).__tesselFakeCore;
		const windows = Array.from({ length: 8 }, (_, w) =>
			Array.from({ length: 2048 }, (_, i) => Math.round(0.4 * Math.sin((w * 2048 + i) * 0.0577) * 1e5) / 1e5)
		);
		let pass = 0;
		setInterval(() => {
			pass += 1;
			const level = 0.3 + 0.2 * Math.sin(pass / 20);
			core.emit('audio://meter', { nodeId: 'levelMeter', peaks: [level, level * 0.9], rms: [level / 2, level / 2.2] });
			for (const nodeId of ['compressor', 'noiseGate', 'deEsser', 'limiter']) core.emit('audio://gr', { nodeId, grLin: 0.8 + 0.1 * Math.sin(pass / 7) });
			const data = [windows[pass % 8].slice(), windows[(pass + 3) % 8].slice()];
			core.emit('audio://scope', { nodeId: 'spectrum', channels: 2, data, sampleRate: 48000 });
		}, 1000 / perSecond);
	}, PASSES_PER_SECOND);
}

describe('editor memory', () => {
	it(`keeps its heap within ${HEAP_GROWTH_LIMIT_MIB} MiB over ${MINUTES} minutes of a running ten-node pipeline`, async () => {
		const page = await openPage(run.browser, run.server.origin, '/pipelines/bench10', {
			stores: { 'pipelines.json': { 'pipeline:bench10': tenNodePipeline() } },
			clock: true
		});
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
		await startReadings(page);
		const cdp = await page.context().newCDPSession(page);
		await cdp.send('Performance.enable');
		// The heap after a full collection, and the page's elements and event listeners.
		const measure = async () => {
			// The fake core's own logs of calls are the test's, not the page's.
			await page.evaluate(() => {
				const core = (window as unknown as { __tesselFakeCore: { calls: unknown[]; facilities: { calls: unknown[] } } }).__tesselFakeCore;
				core.calls.length = 0;
				core.facilities.calls.length = 0;
			});
			await cdp.send('HeapProfiler.collectGarbage');
			const { metrics } = await cdp.send('Performance.getMetrics');
			const metric = (name: string) => metrics.find((m) => m.name === name)?.value ?? NaN;
			return { heapMib: (await cdp.send('Runtime.getHeapUsage')).usedSize / MIB, nodes: metric('Nodes'), listeners: metric('JSEventListeners') };
		};
		const minutes: Awaited<ReturnType<typeof measure>>[] = [];
		for (let minute = 1; minute <= MINUTES; minute++) {
			for (let second = 0; second < 60; second += 5) await page.clock.runFor(5000);
			minutes.push(await measure());
		}
		const [first, last] = [minutes[0], minutes.at(-1)!];
		console.log(minutes.map((m, i) => `minute ${i + 1}: ${m.heapMib.toFixed(2)} MiB, ${m.nodes} nodes, ${m.listeners} listeners`).join('\n'));
		// The readings were drawn all along: the spectrum painted its bars and the meter reads the last peak.
		expect(await page.getByTestId('level-current').first().textContent()).not.toContain('\u221e');
		expect(last.heapMib - first.heapMib).toBeLessThan(HEAP_GROWTH_LIMIT_MIB);
		// Elements and listeners come and go with the readings' drawing; they do not pile up.
		expect(last.nodes - first.nodes).toBeLessThan(NODE_GROWTH_LIMIT);
		expect(last.listeners - first.listeners).toBeLessThan(NODE_GROWTH_LIMIT);
		await page.context().close();
	}, TEST_TIMEOUT_MS);
});
