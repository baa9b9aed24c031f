// What the editor page allocates and spends on the readings of a running pipeline: the production build in headless
// Debian chromium against the in-page fake core, the shell bench's ten-node pipeline started from its editor and
// zoomed out until every panel shows (as the shell bench does), and every 33 ms the meter tick's pass as the desktop
// shell hands it to the page, through the shell's own runtime (read from its source): one batch for the nodes the
// page last reported shown, "audio://meter" for the microphone, the level meter and the speaker, "audio://gr" for
// the four dynamics, "audio://scope" with the spectrum's 4096 mono samples of a 440 Hz tone at half scale (the
// bytes of their 32-bit floats beside the JSON, or with TESSEL_READINGS_TRANSPORT=text as numbers with five
// decimals in it, as the shell sent them before), the readings of a steady tone.
// Over `seconds` (20) it reads, from chromium's sampling heap profiler (every allocation sampled, also those a
// collection took again; an array buffer's bytes are outside the heap and not among them), the page's allocation
// rate in MiB a minute and by function, and from its processor profile the main thread's time by function.
// TESSEL_READINGS_VIEW=opening keeps the view the editor opens with; TESSEL_READINGS_NONE=1 sends no readings.
// `TESSEL_UI_COMPARE=<dir>` measures a second build in the same turns, `runs` (3) turns each; figures are medians.
// The bench fails when the page's median rate is above TESSEL_READINGS_BUDGET (MiB a minute, 40 by default).
//   node bench/ui/readings.mjs [seconds] [runs]
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { startAllocationSampling, stopAllocationSampling } from './allocations.mjs';
import { openSite, ui } from './site.mjs';
import { idOf, kinds, record } from './ten-node-pipeline.mjs';

// The runtime the desktop shell injects, under another name so that the page keeps the fake core for its commands;
// its batches' events are handed on to the fake core's listeners.
const header = readFileSync(join(ui, '../src/platform/gtk/shell_runtime_js.h'), 'utf8');
const runtime = header.slice(header.indexOf('R"JS(') + 5, header.indexOf(')JS"')).replaceAll('__TESSEL_SHELL__', '__benchShell');
// TESSEL_READINGS_TRANSPORT=text sends the scope's samples as numbers, as the shell did before it sent their bytes.
const transport = process.env.TESSEL_READINGS_TRANSPORT === 'text' ? 'text' : 'bytes';

const seconds = Number(process.argv[2] ?? 20);
const runs = Number(process.argv[3] ?? 3);
// A page that allocates more than this while the pipeline runs fails the bench (MiB a minute): the page allocated
// about 80 with the scope's samples as numbers in the JSON, 25 with their bytes beside it.
const BUDGET_MIB_PER_MIN = Number(process.env.TESSEL_READINGS_BUDGET ?? 40);

const site = await openSite();

/** The figures of one editor over `seconds` of readings. */
async function measure(origin) {
	const context = await site.browser.newContext({ viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	await page.addInitScript((stores) => {
		window.__TESSEL_FAKE_CORE__ = { stores };
	}, { 'pipelines.json': { [`pipeline:${record.id}`]: record } });
	await page.addInitScript(runtime);
	await page.goto(`${origin}/pipelines/${record.id}`);
	await page.waitForSelector('.svelte-flow__node', { timeout: 30_000 });
	const start = page.getByRole('button', { name: 'Start', exact: true });
	await start.first().click();
	await page.getByRole('button', { name: 'Stop', exact: true }).first().waitFor();
	// The canvas opens at zoom 1 with its top-left corner in view; the whole pipeline shows at the canvas's least
	// zoom, as a user zooms out to see it: the wheel over the canvas's top-left corner.
	// TESSEL_READINGS_VIEW=opening keeps the view the editor opens with.
	if (process.env.TESSEL_READINGS_VIEW !== 'opening') {
		const canvas = await page.locator('.svelte-flow').boundingBox();
		await page.mouse.move(canvas.x + 8, canvas.y + 8);
		for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 200);
		await page.mouse.move(0, 0);
	}
	// The meter tick: a pass every 33 ms for the nodes of the page's last report, as the core sends them.
	await page.evaluate(({ none, transport, ids }) => {
		const core = window.__tesselFakeCore;
		const text = (v) => {
			const fixed = v.toFixed(5).replace(/0+$/, '');
			return fixed.endsWith('.') ? fixed + '0' : fixed === '-0.0' ? '0.0' : fixed;
		};
		let frame = 0;
		const shown = () => {
			const report = core.calls.findLast((call) => call.command === 'show_meter_nodes');
			if (!report) return () => false;
			if (report.args.everyNode) return () => true;
			const set = new Set(report.args.nodeIds);
			return (id) => set.has(id);
		};
		// The shell runtime's delivery: the batch's pairs in order, each to its listeners.
		const shell = window.__benchShell;
		for (const name of ['audio://meter', 'audio://lufs', 'audio://gr', 'audio://scope']) shell.listen(name, (e) => core.emit(e.event, e.payload));
		const deliverBatch = ([batch, samples]) => shell.__deliverBatch(batch, samples);
		// The samples as the shell sends them: numbers with five decimals in the JSON, or the base64 of their 32-bit
		// floats in the batch's second text, which the JSON names by [start, end).
		let samplesText = '';
		const channelText = (samples) => {
			if (transport === 'text') return `[${samples.map(text).join(',')}]`;
			const bytes = new Uint8Array(Float32Array.from(samples, (v) => Number(text(v))).buffer);
			const start = samplesText.length;
			samplesText += btoa(String.fromCharCode(...bytes));
			return `[${start},${samplesText.length}]`;
		};
		const makeBatch = () => {
			const shows = shown();
			const pairs = [];
			// A steady tone: the peaks and gain reductions of one pass differ from the last by a few parts in a million,
			// as the blocks' sample phases do.
			const wobble = 1 + 1e-6 * (frame % 5);
			for (const [id, channels, level] of [[ids.microphone, 1, 0.5], [ids.levelMeter, 1, 0.354], [ids.speaker, 2, 0.354]])
				if (shows(id)) pairs.push(`["audio://meter",{"nodeId":"${id}","peaks":[${Array(channels).fill(level * wobble).join(',')}],"rms":[${Array(channels).fill(0.7071 * level * wobble).join(',')}]}]`);
			for (const [id, gr] of [[ids.compressor, 0.55], [ids.noiseGate, 1], [ids.deEsser, 1], [ids.limiter, 1]]) if (shows(id)) pairs.push(`["audio://gr",{"grLin":${gr === 1 ? 1 : gr * wobble},"nodeId":"${id}"}]`);
			if (shows(ids.spectrum)) {
				const samples = Array.from({ length: 4096 }, (_, n) => 0.5 * Math.sin((2 * Math.PI * 440 * (frame * 1600 + n)) / 48000));
				pairs.push(`["audio://scope",{"channels":1,"data":[${channelText(samples)}],"nodeId":"${ids.spectrum}","sampleRate":48000}${transport === 'text' ? '' : ',1'}]`);
			}
			frame++;
			const taken = [`[${pairs.join(',')}]`, samplesText];
			samplesText = '';
			return taken;
		};
		// Sixteen passes made beforehand, so the profiles hold the page's work and not the making of the texts; each
		// pass still hands the page a string of its own (decoded from its bytes by \`handOver\`), as the shell's reply does.
		const encoder = new TextEncoder();
		const decoder = new TextDecoder();
		const batches = Array.from({ length: 16 }, () => makeBatch().map((text) => encoder.encode(text)));
		const handOver = (texts) => texts.map((bytes) => decoder.decode(bytes));
		let tick = 0;
		// TESSEL_READINGS_NONE: the running pipeline's page without readings, for what the rest of it allocates.
		if (!none) window.__readingsTimer = setInterval(() => deliverBatch(handOver(batches[tick++ % batches.length])), 33);
	}, { none: Boolean(process.env.TESSEL_READINGS_NONE), transport, ids: Object.fromEntries(kinds.map((kind) => [kind, idOf(kind)])) });
	// Settled: the panels have their first readings and the page its report.
	await page.waitForFunction((until) => performance.now() > until, await page.evaluate(() => performance.now() + 3000), { polling: 250 });
	const cdp = await context.newCDPSession(page);
	await startAllocationSampling(cdp);
	await cdp.send('Profiler.enable');
	await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
	await cdp.send('Profiler.start');
	const began = await page.evaluate(() => performance.now());
	await page.waitForFunction((until) => performance.now() > until, began + seconds * 1000, { polling: 250, timeout: seconds * 3000 });
	const { profile: cpu } = await cdp.send('Profiler.stop');
	const heap = await stopAllocationSampling(cdp);
	const ended = await page.evaluate(() => performance.now());
	const shownReport = await page.evaluate(() => window.__tesselFakeCore.calls.findLast((call) => call.command === 'show_meter_nodes')?.args ?? null);
	await context.close();

	const minutes = (ended - began) / 60_000;
	// Main-thread time by function (self), from the processor profile.
	const selfTime = new Map();
	const byId = new Map(cpu.nodes.map((n) => [n.id, n]));
	const deltas = cpu.timeDeltas;
	const timeOf = new Map();
	for (let i = 0; i < cpu.samples.length; i++) timeOf.set(cpu.samples[i], (timeOf.get(cpu.samples[i]) ?? 0) + (deltas[i + 1] ?? 0));
	let busy = 0;
	for (const [id, us] of timeOf) {
		const node = byId.get(id);
		const frame = node.callFrame;
		if (frame.functionName === '(idle)' || frame.functionName === '(program)') continue;
		const name = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber + 1}`;
		selfTime.set(name, (selfTime.get(name) ?? 0) + us);
		busy += us;
	}
	const spanUs = ended * 1000 - began * 1000;
	return {
		shown: shownReport,
		mibPerMin: heap.total / 2 ** 20 / minutes,
		busyPct: (100 * busy) / spanUs,
		allocations: heap.byFunction.slice(0, 25).map(([name, bytes]) => [name, bytes / 2 ** 20 / minutes]),
		time: [...selfTime].sort((a, b) => b[1] - a[1]).slice(0, 12).map(([name, us]) => [name, (100 * us) / spanUs])
	};
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const results = site.origins.map(() => []);
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}; the scope's samples as ${transport}`);
for (let run = 0; run < runs; run++) for (const [b, origin] of site.origins.entries()) results[b].push(await measure(origin));
await site.close();
let failed = false;
for (const [b, measured] of results.entries()) {
	const name = b ? 'compare' : 'build';
	const rates = measured.map((m) => m.mibPerMin);
	const busy = measured.map((m) => m.busyPct);
	const sorted = [...rates].sort((a, b) => a - b);
	console.log(`${name}: shown ${JSON.stringify(measured[0].shown)}`);
	console.log(`${name}: allocated ${median(rates).toFixed(1)} MiB a minute [${sorted[0].toFixed(1)}-${sorted.at(-1).toFixed(1)}], main thread in scripts ${median(busy).toFixed(1)} % [${Math.min(...busy).toFixed(1)}-${Math.max(...busy).toFixed(1)}]`);
	const last = measured[Math.floor(measured.length / 2)];
	console.log(`  allocated by function (MiB a minute): ${last.allocations.map(([n, v]) => `${n} ${v.toFixed(2)}`).join('; ')}`);
	console.log(`  time by function (% of the main thread): ${last.time.map(([n, v]) => `${n} ${v.toFixed(2)}`).join('; ')}`);
	if (median(rates) > BUDGET_MIB_PER_MIN) {
		console.log(`${name}: allocates ${median(rates).toFixed(1)} MiB a minute, more than ${BUDGET_MIB_PER_MIN}`);
		failed = true;
	}
}
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
process.exit(failed ? 1 : 0);
