// What the pipelines list allocates while a pipeline runs: the production build in headless Debian chromium against
// the in-page fake core, the shell bench's ten-node pipeline stored and started from its row on the list, then over
// `seconds` (60) the page's allocation rate in MiB a minute and by function from chromium's sampling heap profiler,
// beside the same list with the pipeline left stopped, in the same turn.
// The page is what a window left on the list shows for hours: its garbage is collected only when allocations call
// for it, so what it allocates per tick of its running time is what its web process grows by between collections.
// `TESSEL_UI_COMPARE=<dir>` measures a second build in the same turns, `runs` (3) turns each; figures are medians.
// The bench fails when the median of what the running pipeline adds is above TESSEL_LIST_BUDGET (MiB a minute,
// 0.05 by default).
//   node bench/ui/list-page.mjs [seconds] [runs]
import { loadavg } from 'node:os';
import { startAllocationSampling, stopAllocationSampling } from './allocations.mjs';
import { openSite } from './site.mjs';
import { record } from './ten-node-pipeline.mjs';

const seconds = Number(process.argv[2] ?? 60);
const runs = Number(process.argv[3] ?? 3);
// The running time added 0.15 MiB a minute to the list over a minute (more before the page's code warmed up): a
// reactive update of the page each second. It now writes its text alone and adds 0.006, within the noise.
const BUDGET_MIB_PER_MIN = Number(process.env.TESSEL_LIST_BUDGET ?? 0.05);

const site = await openSite();

// The page's own timer for the span measured: one call into the page, where polling it from here would allocate
// more in the page each poll than the page itself does.
const waitInPage = (page, ms) => page.evaluate((ms) => new Promise((done) => setTimeout(done, ms)), ms);

/** The figures of one list page over `seconds`, its pipeline running or `stopped`. */
async function measure(origin, stopped) {
	const context = await site.browser.newContext({ viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	await page.addInitScript((stores) => {
		window.__TESSEL_FAKE_CORE__ = { stores };
	}, { 'pipelines.json': { [`pipeline:${record.id}`]: record } });
	await page.goto(`${origin}/`);
	const row = page.locator(`li[data-pipeline="${record.id}"]`);
	const shown = () => (stopped ? row.getByRole('button', { name: 'Start', exact: true }).textContent() : row.getByTestId('running-time').textContent());
	if (!stopped) {
		await row.getByRole('button', { name: 'Start', exact: true }).click();
		await row.getByRole('button', { name: 'Stop', exact: true }).waitFor();
	}
	await shown();
	// Settled: the running time has ticked a few times.
	await waitInPage(page, 3000);
	const shownBefore = await shown();
	const cdp = await context.newCDPSession(page);
	await startAllocationSampling(cdp);
	const began = await page.evaluate(() => performance.now());
	await waitInPage(page, seconds * 1000);
	const ended = await page.evaluate(() => performance.now());
	const heap = await stopAllocationSampling(cdp);
	const shownAfter = await shown();
	await context.close();
	const minutes = (ended - began) / 60_000;
	return {
		shown: `${shownBefore} to ${shownAfter}`,
		mibPerMin: heap.total / 2 ** 20 / minutes,
		allocations: heap.byFunction.slice(0, 15).map(([name, bytes]) => [name, bytes / 2 ** 20 / minutes])
	};
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const span = (values) => `${median(values).toFixed(3)} [${Math.min(...values).toFixed(3)}-${Math.max(...values).toFixed(3)}]`;
const results = site.origins.map(() => ({ running: [], stopped: [] }));
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}; ${seconds} s a page`);
for (let run = 0; run < runs; run++)
	for (const [b, origin] of site.origins.entries()) for (const view of ['running', 'stopped']) results[b][view].push(await measure(origin, view === 'stopped'));
await site.close();
let failed = false;
for (const [b, { running, stopped }] of results.entries()) {
	const name = b ? 'compare' : 'build';
	const rates = running.map((m) => m.mibPerMin);
	// What the running pipeline adds, turn by turn: the list with it stopped in the same turn is the floor (the
	// profiler's and the bench's own calls, the list's 30 s timer).
	const added = running.map((m, i) => m.mibPerMin - stopped[i].mibPerMin);
	console.log(`${name}: running time ${running.map((m) => m.shown).join(', ')}`);
	console.log(`${name}: allocated ${span(rates)} MiB a minute running, ${span(stopped.map((m) => m.mibPerMin))} stopped; the running pipeline adds ${span(added)}`);
	const middle = running.find((m) => m.mibPerMin === median(rates));
	console.log(`  allocated by function, running (MiB a minute): ${middle.allocations.map(([n, v]) => `${n} ${v.toFixed(4)}`).join('; ')}`);
	if (median(added) > BUDGET_MIB_PER_MIN) {
		console.log(`${name}: the running pipeline adds ${median(added).toFixed(3)} MiB a minute, more than ${BUDGET_MIB_PER_MIN}`);
		failed = true;
	}
}
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
process.exit(failed ? 1 : 0);
