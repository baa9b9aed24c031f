// The pipeline editor's budgets, measured on the production build in headless Debian chromium against the in-page
// fake core, for a pipeline of 100 nodes and 150 cables beside one of 10 nodes and 15 cables (a fifth of the nodes
// are microphones, the rest gains in a chain):
// - open: navigation to the frame in which the canvas shows its opening view, every node laid out and every cable
//   drawn but those of the cards that wait for it, which the view does not show (median of cold loads; goal
//   < 500 ms; bench/ui/editor-budget.mjs checks that the view showed all it shows once everything is drawn),
//   and, from as many traced opens taking turns the same way, the page's main-thread processor time until then
//   (median: one traced open differs from the next of the same build by up to 50 ms at load 4; on a loaded
//   machine the wall time also holds the waits for a core);
// - drag: a node dragged across the canvas, frames read from a chromium performance trace (the longest main-thread
//   task and the frame intervals; goal: every frame under 16 ms);
// - edit: one change (the node's bypass pressed) to autosave-ready: the click's own work (the structural signature
//   among it) and the 500 ms commit (content signature, document, save, history), from the trace (goal < 2 ms).
//   The in-page store answers in later tasks, as the shell's store does across the bridge, so the commit's task
//   holds the page's own work; the longest of those later tasks (the store's answers, the list's update) and their
//   sum are shown beside it;
// - list save: on the pipeline list of that store (see `stored` below), a save of the opened pipeline under a new
//   name, as the editor's autosave makes it: the save's wall time until the list shows it (median of 5) and the
//   main-thread time of its tasks, from a trace;
// - meters: 60 s of "audio://meter" events every 33 ms (the engine's meter tick) for every microphone, frame
//   intervals counted (goal: no dropped frame, an interval above 25 ms counted as one).
// With TESSEL_UI_COMPARE set, the compared build is measured beside the first turn by turn (each open, then each
// session), and every figure is printed for both. `stored` fills the store as after a while of use: that many other
// pipelines of the same size beside the opened one, and as many snapshots of it.
// Usage: bash scripts/build-ui && node bench/ui/editor.mjs [meter seconds] [open runs] [stored]
import { builds, openSite } from './site.mjs';
import { drawnCables, pipeline, recordFrames } from './pipelines.mjs';
import { loadavg } from 'node:os';

const meterSeconds = Number(process.argv[2] ?? 60);
const openRuns = Number(process.argv[3] ?? 7);
const stored = Number(process.argv[4] ?? 0);
const DROPPED_MS = 25;

const { origins, browser, close } = await openSite();

/** The store file: the record, and `stored` other pipelines like it and snapshots of it. */
function storeOf(record) {
	const entries = { [`pipeline:${record.id}`]: record };
	const snapshots = [];
	for (let i = 0; i < stored; i++) {
		entries[`pipeline:other${i}`] = { ...record, id: `other${i}`, name: `Other ${i}`, updatedAt: record.updatedAt - (i + 1) * 60_000 };
		snapshots.push({ takenAt: record.updatedAt - i * 1000, pipeline: record });
	}
	if (stored) entries[`snapshots:${record.id}`] = snapshots;
	return entries;
}

/** A page at `path` over the store of `record`, its frames recorded (on the editor also the one that shows every node). */
async function openApp(origin, record, path, beforeNavigation = async () => {}) {
	const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	await page.addInitScript((stores) => {
		window.__TESSEL_FAKE_CORE__ = { stores, storeInLaterTask: true };
	}, { 'pipelines.json': storeOf(record) });
	await page.addInitScript(recordFrames);
	await beforeNavigation(page);
	await page.goto(`${origin}${path}`);
	return { page, context };
}

async function openEditor(origin, record, beforeNavigation = async () => {}) {
	const { page, context } = await openApp(origin, record, `/pipelines/${record.id}`, async (page) => {
		await page.addInitScript(([nodes, cables]) => {
			window.__expected = nodes;
			window.__expectedCables = cables;
		}, [record.nodes.length, drawnCables(record)]);
		await beforeNavigation(page);
	});
	await page.waitForFunction(() => typeof window.__shownAt === 'number', undefined, { timeout: 30_000 });
	return { page, context };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** The renderer main thread's tasks and the frame intervals of a trace taken around `act`. */
async function traced(page, act) {
	await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel'] });
	const framesBefore = await page.evaluate(() => window.__frames.length);
	const marks = await act();
	const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
	const frames = await page.evaluate((from) => window.__frames.slice(from), framesBefore);
	const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
	const all = events.filter((e) => main && e.pid === main.pid && e.tid === main.tid);
	const intervals = frames.slice(1).map((t, i) => t - frames[i]);
	return { events: all.filter((e) => e.ph === 'X'), all, intervals, marks };
}

const longest = (events, name) => Math.max(0, ...events.filter((e) => e.name === name).map((e) => e.dur / 1000));
const fixed = (n) => n.toFixed(1);

/** Medians of open to first paint and of its main-thread processor time per origin, the origins taking turns. */
async function measureOpen(record) {
	const opens = origins.map(() => []);
	for (let i = 0; i < openRuns; i++) {
		for (const [b, origin] of origins.entries()) {
			const { page, context } = await openEditor(origin, record);
			opens[b].push(await page.evaluate(() => window.__shownAt));
			await context.close();
		}
	}
	const busy = origins.map(() => []);
	for (let i = 0; i < openRuns; i++) for (const [b, origin] of origins.entries()) busy[b].push(await tracedOpen(origin, record));
	return { wall: opens.map(median), busy: busy.map(median) };
}

/** The page's main-thread processor time from navigation to the opening frame, from a trace of one open. */
async function tracedOpen(origin, record) {
	const { page, context } = await openEditor(origin, record, async (page) => {
		await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel'] });
	});
	const shownAt = await page.evaluate(() => performance.timeOrigin + window.__shownAt);
	const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
	// The renderer that loaded the page is the one whose main thread worked most; trace times are in µs of the
	// same monotonic clock as the page's time origin plus its clock offset, so the cut-off is taken from the
	// navigation's own start.
	const mains = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
	const tasksOf = (m) => events.filter((e) => e.pid === m.pid && e.tid === m.tid && e.name === 'RunTask' && e.ph === 'X');
	const work = (tasks) => tasks.reduce((sum, e) => sum + (e.tdur ?? e.dur), 0);
	const main = mains.map(tasksOf).sort((a, b) => work(b) - work(a))[0] ?? [];
	const start = events.find((e) => e.name === 'navigationStart' && main.length && e.pid === main[0].pid)?.ts ?? Math.min(...main.map((e) => e.ts));
	const end = start + (shownAt - (await page.evaluate(() => performance.timeOrigin))) * 1000;
	await context.close();
	return work(main.filter((e) => e.ts >= start && e.ts < end)) / 1000;
}

/** Saves of one pipeline, renamed each time, on the list page: wall times and main-thread work, medians of 5. */
async function measureListSave(origin, record) {
	const { page, context } = await openApp(origin, record, '/');
	await page.locator('[data-pipeline]').nth(stored).waitFor({ timeout: 30_000 });
	const walls = [];
	const busy = [];
	for (let i = 0; i < 5; i++) {
		const name = `Renamed ${i}`;
		const save = await traced(page, () =>
			page.evaluate(async ({ r, name }) => {
				const start = performance.now();
				await window.__tesselTest.savePipeline({ ...r, name, updatedAt: Date.now() });
				await new Promise((shown) => requestAnimationFrame(() => shown()));
				if (document.querySelector('[data-pipeline] .name').textContent !== name) throw new Error('the list does not show the save');
				return performance.now() - start;
			}, { r: record, name })
		);
		walls.push(save.marks);
		busy.push(save.events.filter((e) => e.name === 'RunTask').reduce((sum, e) => sum + e.dur / 1000, 0));
	}
	await context.close();
	return { wall: median(walls), busy: median(busy) };
}

async function measure(origin, record) {
	const count = record.nodes.length;
	const result = { count, cables: record.edges.length };

	const { page, context } = await openEditor(origin, record);
	// Past the first save of the opened editor.
	await page.waitForTimeout(1000);
	// The gain nearest the middle of the canvas as the editor opened it (fitted to all nodes).
	const middle = await page.evaluate(() => {
		const canvas = document.querySelector('[aria-label="Flow editor"]').getBoundingClientRect();
		const distance = (n) => {
			const r = n.getBoundingClientRect();
			return Math.hypot(r.x + r.width / 2 - (canvas.x + canvas.width / 2), r.y + r.height / 2 - (canvas.y + canvas.height / 2));
		};
		const gains = [...document.querySelectorAll('.svelte-flow__node')].filter((n) => n.querySelector('button')?.textContent?.trim() === 'ON');
		return gains.sort((a, b) => distance(a) - distance(b))[0].dataset.id;
	});
	const gain = page.locator(`.svelte-flow__node[data-id="${middle}"]`);
	const edit = await traced(page, async () => {
		await gain.getByRole('button', { name: 'ON' }).click({ force: true });
		await page.waitForTimeout(900);
	});
	const clicks = edit.events.filter((e) => e.name === 'EventDispatch' && e.args?.data?.type === 'click');
	// The commit is the 500 ms timer the click's change started (other timers fire meanwhile).
	const autosaveTimers = new Set(edit.all.filter((e) => e.name === 'TimerInstall' && e.args?.data?.timeout === 500).map((e) => e.args.data.timerId));
	const commits = edit.events.filter((e) => e.name === 'TimerFire' && autosaveTimers.has(e.args?.data?.timerId));
	const within = (inner, outer) => inner.ts >= outer.ts && inner.ts < outer.ts + outer.dur;
	const later = edit.events.filter((e) => e.name === 'RunTask' && commits.some((c) => e.ts > c.ts) && ![...clicks, ...commits].some((c) => within(c, e)));
	result.editClick = Math.max(0, ...clicks.map((e) => e.dur / 1000));
	result.editCommit = Math.max(0, ...commits.map((e) => e.dur / 1000));
	result.editLater = Math.max(0, ...later.map((e) => e.dur / 1000));
	result.editLaterTotal = later.reduce((sum, e) => sum + e.dur / 1000, 0);

	const box = await gain.boundingBox();
	const drag = await traced(page, async () => {
		await page.mouse.move(box.x + 40, box.y + 12);
		await page.mouse.down();
		for (let i = 1; i <= 60; i++) {
			await page.mouse.move(box.x + 40 + i * 5, box.y + 12 + i * 3);
			await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
		}
		await page.mouse.up();
	});
	result.dragTask = longest(drag.events, 'RunTask');
	result.dragFrame = Math.max(...drag.intervals);
	result.dragDropped = drag.intervals.filter((d) => d > DROPPED_MS).length;
	result.dragFrames = drag.intervals.length;

	const metered = record.nodes.filter((n) => n.kind === 'microphone').map((n) => n.id);
	await page.evaluate(() => (window.__frames = []));
	const meters = await traced(page, async () => {
		await page.evaluate(
			({ ids, seconds }) =>
				new Promise((done) => {
					const end = performance.now() + seconds * 1000;
					const timer = setInterval(() => {
						const level = 0.3 + 0.3 * Math.sin(performance.now() / 200);
						for (const nodeId of ids) window.__tesselFakeCore.emit('audio://meter', { nodeId, peaks: [level, level * 0.8], rms: [level / 2, level / 2] });
						if (performance.now() > end) {
							clearInterval(timer);
							done();
						}
					}, 33);
				}),
			{ ids: metered, seconds: meterSeconds }
		);
	});
	result.meterNodes = metered.length;
	result.meterDropped = meters.intervals.filter((d) => d > DROPPED_MS).length;
	result.meterFrames = meters.intervals.length;
	result.meterFrame = Math.max(...meters.intervals);
	result.meterTask = longest(meters.events, 'RunTask');
	await context.close();
	return result;
}

console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
if (stored) console.log(`the store holds ${stored} other pipelines of the same size and ${stored} snapshots of the opened one`);
if (builds.length > 1) builds.forEach((b, i) => console.log(`build ${i + 1}: ${b}`));
for (const count of [10, 100]) {
	const record = pipeline(count);
	const opens = await measureOpen(record);
	for (const [b, origin] of origins.entries()) {
		const r = await measure(origin, record);
		const listSave = await measureListSave(origin, record);
		console.log(`${r.count} nodes, ${r.cables} cables${builds.length > 1 ? `, build ${b + 1}` : ''}:`);
		console.log(`  open to first paint: ${fixed(opens.wall[b])} ms (median of ${openRuns}; goal < 500 ms), main-thread processor time ${fixed(opens.busy[b])} ms (median of ${openRuns} traced)`);
		console.log(`  node drag: longest main-thread task ${fixed(r.dragTask)} ms, longest frame interval ${fixed(r.dragFrame)} ms, ${r.dragDropped} of ${r.dragFrames} frames above ${DROPPED_MS} ms (goal: every frame < 16 ms)`);
		console.log(`  one edit: click ${fixed(r.editClick)} ms, autosave commit ${fixed(r.editCommit)} ms (goal < 2 ms); the store's answers after it: longest task ${fixed(r.editLater)} ms, all tasks ${fixed(r.editLaterTotal)} ms`);
		console.log(`  a save on the list of ${stored + 1} pipelines: ${fixed(listSave.wall)} ms until shown, main-thread tasks ${fixed(listSave.busy)} ms (medians of 5)`);
		console.log(`  ${meterSeconds} s of meters on ${r.meterNodes} nodes: ${r.meterDropped} of ${r.meterFrames} frames above ${DROPPED_MS} ms, longest interval ${fixed(r.meterFrame)} ms, longest task ${fixed(r.meterTask)} ms`);
	}
}
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
await close();
