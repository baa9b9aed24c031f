// The monitor panels animating together, measured on the production build in headless Debian chromium against the
// in-page fake core: ten level meters, two spectra and two waveforms on one canvas, fed at the engine's meter tick
// (every 33 ms: "audio://meter" for each level meter, and "audio://scope" with 4096 stereo frames for each
// spectrum and 1024 for each waveform, the payloads the core sends). From a chromium performance trace: the
// renderer main thread's work per frame (every task between two animation frames; goal: every frame under 16 ms),
// its longest task, and the frame intervals (an interval above 25 ms counted as dropped).
// Usage: bash scripts/build-ui && node bench/ui/monitors.mjs [seconds] (MONITORS_ONLY=levelMeter, spectrum or
// waveform keeps only the panels of that kind).
import { loadavg } from 'node:os';
import { openSite } from './site.mjs';

const seconds = Number(process.argv[2] ?? 20);
const DROPPED_MS = 25;
const FRAME_BUDGET_MS = 16;

const only = process.env.MONITORS_ONLY;
const nodes = [];
for (let i = 0; i < 10; i++) nodes.push({ id: `lm${i}`, kind: 'levelMeter', position: { x: (i % 5) * 130, y: Math.floor(i / 5) * 420 }, data: {} });
for (let i = 0; i < 2; i++) nodes.push({ id: `sp${i}`, kind: 'spectrum', position: { x: 700, y: i * 260 }, data: { smoothing: 0.5 } });
for (let i = 0; i < 2; i++) nodes.push({ id: `wf${i}`, kind: 'waveform', position: { x: 700, y: 520 + i * 200 }, data: { segs: 4 } });
if (only) nodes.splice(0, nodes.length, ...nodes.filter((n) => n.kind === only));
const record = { id: 'bench', name: 'Monitors', nodes, edges: [], createdAt: 1, updatedAt: Date.now() - 60_000, version: 1 };

const { origin, browser, close } = await openSite();
const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
const page = await context.newPage();
await page.addInitScript((stores) => {
	window.__TESSEL_FAKE_CORE__ = { stores };
	window.__frames = [];
	const frame = (t) => {
		window.__frames.push(t);
		requestAnimationFrame(frame);
	};
	requestAnimationFrame(frame);
}, { 'pipelines.json': { [`pipeline:${record.id}`]: record } });
await page.goto(`${origin}/pipelines/${record.id}`);
await page.waitForFunction((count) => document.querySelectorAll('.svelte-flow__node').length === count, nodes.length, { timeout: 30_000 });
await page.waitForTimeout(1500);

console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'toplevel'] });
await page.evaluate(() => (window.__frames = []));
await page.evaluate(
	({ ids, seconds }) =>
		new Promise((done) => {
			const end = performance.now() + seconds * 1000;
			// Payloads made beforehand, so the trace holds the panels' work and not the making of test signals.
			const tone = (length, gain, cycles, phase) => Array.from({ length }, (_, n) => gain * Math.sin(phase + (2 * Math.PI * cycles * n) / length));
			const levels = Array.from({ length: 16 }, (_, i) => 0.3 + 0.3 * Math.sin(i / 2.5));
			const spectra = levels.map((level, i) => [tone(4096, level, 93.5, i), tone(4096, level / 2, 371, i)]);
			const waves = levels.map((level, i) => [tone(1024, level, 9, i), tone(1024, level / 3, 23, i)]);
			let tick = 0;
			const timer = setInterval(() => {
				const i = tick++ % levels.length;
				const level = levels[i];
				for (const nodeId of ids.meters) window.__tesselFakeCore.emit('audio://meter', { nodeId, peaks: [level, level * 0.8], rms: [level / 2, level / 2] });
				for (const nodeId of ids.spectra) window.__tesselFakeCore.emit('audio://scope', { nodeId, channels: 2, data: spectra[i], sampleRate: 48000 });
				for (const nodeId of ids.waveforms) window.__tesselFakeCore.emit('audio://scope', { nodeId, channels: 2, data: waves[i], sampleRate: 48000 });
				if (performance.now() > end) {
					clearInterval(timer);
					done();
				}
			}, 33);
		}),
	{
		ids: {
			meters: nodes.filter((n) => n.kind === 'levelMeter').map((n) => n.id),
			spectra: nodes.filter((n) => n.kind === 'spectrum').map((n) => n.id),
			waveforms: nodes.filter((n) => n.kind === 'waveform').map((n) => n.id)
		},
		seconds
	}
);
const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
const frames = await page.evaluate(() => window.__frames);
await context.close();
await close();

const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
const tasks = events.filter((e) => main && e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.name === 'RunTask');
// The frames in trace time: each frame's work is every task that starts from one main-thread frame to the next.
const frameEvents = events.filter((e) => main && e.pid === main.pid && e.tid === main.tid && e.name === 'BeginMainThreadFrame').map((e) => e.ts);
// Wall time (dur) holds the time the thread waited for a core on a loaded machine; thread time (tdur) is the
// processor time the page itself took.
const work = [];
const own = [];
for (let i = 1; i < frameEvents.length; i++) {
	const from = frameEvents[i - 1];
	const to = frameEvents[i];
	const inFrame = tasks.filter((t) => t.ts >= from && t.ts < to);
	work.push(inFrame.reduce((sum, t) => sum + t.dur / 1000, 0));
	own.push(inFrame.reduce((sum, t) => sum + (t.tdur ?? t.dur) / 1000, 0));
}
const intervals = frames.slice(1).map((t, i) => t - frames[i]);
const sorted = [...work].sort((a, b) => a - b);
const ownSorted = [...own].sort((a, b) => a - b);
const percentileOf = (values, p) => values[Math.min(values.length - 1, Math.floor((p / 100) * values.length))] ?? 0;
const percentile = (p) => percentileOf(sorted, p);
const fixed = (n) => n.toFixed(2);

console.log(`${seconds} s of 10 level meters, 2 spectra and 2 waveforms at the 33 ms meter tick:`);
console.log(
	`  main-thread work per frame: median ${fixed(percentile(50))} ms, 99th percentile ${fixed(percentile(99))} ms, longest ${fixed(sorted.at(-1) ?? 0)} ms; ${work.filter((w) => w > FRAME_BUDGET_MS).length} of ${work.length} frames above ${FRAME_BUDGET_MS} ms (goal: none)`
);
console.log(
	`  main-thread processor time per frame: median ${fixed(percentileOf(ownSorted, 50))} ms, 99th percentile ${fixed(percentileOf(ownSorted, 99))} ms; ${own.filter((w) => w > FRAME_BUDGET_MS).length} of ${own.length} frames above ${FRAME_BUDGET_MS} ms`
);
console.log(`  longest main-thread task ${fixed(Math.max(0, ...tasks.map((t) => t.dur / 1000)))} ms`);
console.log(`  frame intervals: ${intervals.filter((d) => d > DROPPED_MS).length} of ${intervals.length} above ${DROPPED_MS} ms, longest ${fixed(Math.max(0, ...intervals))} ms`);
// Where the main thread's time goes: the trace's own event kinds inside the tasks, by total time.
const kinds = new Map();
for (const e of events) {
	if (!main || e.pid !== main.pid || e.tid !== main.tid || e.ph !== 'X' || e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') continue;
	kinds.set(e.name, (kinds.get(e.name) ?? 0) + (e.tdur ?? e.dur) / 1000);
}
const top = [...kinds].sort((a, b) => b[1] - a[1]).slice(0, 7);
// Per frame, so that runs drawing different numbers of frames in the same time compare.
console.log(`  main-thread processor time by kind, per frame: ${top.map(([name, ms]) => `${name} ${(ms / Math.max(1, own.length)).toFixed(2)} ms`).join(', ')}`);
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
