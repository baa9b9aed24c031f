// The large pipeline editor's budgets, in counts the machine's load does not change, measured on the production
// build in headless Debian chromium against the in-page fake core, for the pipeline of 100 nodes and 150 marching
// cables that bench/ui/editor.mjs opens:
// - open: the style recalculations of the page's main thread from navigation until the canvas shows its opening
//   view with every node and cable (a component that reads the page's styles or animations as it mounts restyles
//   the page once per node or cable: the cables did, 150 times), and the elements they restyle (the nodes' contents
//   restyled a second time as the canvas showed each measured node made 8,100; styled once, 6,600; with the panels
//   out of view drawn after the opening frame 4,720), beside the main-thread processor time and the time in the
//   page's own scripts (forced style and layout inside them left out); the inputs of the nodes' controls built by
//   then (the view shows 16 of the 100 nodes, whose 32; all 200 built before it made 6,600 elements restyled, 5,530
//   without); and the nodes' cards built by then (a card none of whose cables can cross the view waits, an empty
//   box without handles, and its cables with it: all 100 built made 4,720 elements restyled, 34 made 2,550). Once
//   everything is drawn, every node and cable in the view must have been drawn in the opening frame;
// - drag: a node dragged across the canvas, the elements restyled per frame shown (only the node and what it
//   moves need it; the marching cables restyled every frame made it about 150) and in the frame that starts the
//   drag (which also selects the node: holding the cables' march there restyled all 150 of them again and made it
//   the drag's longest frame), beside the main thread's processor time per frame, its tasks over 16.7 ms and the
//   longest, the longest frame interval and the frames shown late. A frame is late when its interval holds two
//   refresh periods or more: the page's clock is coarsened to 0.1 ms, so a 16.67 ms refresh reads 16.7 or 16.8
//   and an interval above 16.7 ms marks nothing. Also the let-go: the elements restyled inside its task (the
//   cables' marches started again there were restyled by the canvas's drag end, which measures the canvas in the
//   same task: 149, and the task 10-15 ms traced) beside that task's processor time; and the frames drawn while
//   the canvas pans its view, the pointer within 40 px of its edge in the drag's last steps (each repaints every
//   card and cable in view), their processor time and how many take over 16.7 ms.
// - layers: the elements of the node cards, once everything is drawn, that the renderer keeps as layers of their own
//   (positioned, transformed, translucent, filtered or clipped boxes). Painting any change rebuilds the page's
//   drawing from every layer's, and a press walks every layer to find what it hit: the ticks of 100 sliders, each
//   positioned and translucent, and every positioned channel row made 1,944, most of a drag frame's paint
//   and the press's three hit tests.
// Times are printed, not budgeted: on a loaded machine they also hold the waits for a core. With TESSEL_UI_COMPARE
// set the compared build is measured beside the first, run by run.
// Usage: bash scripts/build-ui && node bench/ui/editor-budget.mjs [runs]
import { loadavg } from 'node:os';
import { builds, openSite } from './site.mjs';
import { drawnCables, missedAtOpening, pipeline, recordFrames } from './pipelines.mjs';

const runs = Number(process.argv[2] ?? 5);
const OPEN_RECALCS_BUDGET = 25;
const OPEN_RESTYLED_BUDGET = 3500;
const OPEN_CONTROLS_BUDGET = 80;
const OPEN_CARDS_BUDGET = 50;
const DRAG_RESTYLED_BUDGET = 60;
const DRAG_START_RESTYLED_BUDGET = 60;
const LET_GO_RESTYLED_BUDGET = 30;
const LAYERS_BUDGET = 1100;
const FRAME_MS = 16.7;
// An interval of two refresh periods or more (a frame shown late), with room for the coarsened clock.
const LATE_MS = FRAME_MS * 1.5;
const CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel'];
// The trace events in which the page's scripts run.
const SCRIPT = new Set(['FunctionCall', 'EvaluateScript', 'v8.evaluateModule', 'RunMicrotasks', 'TimerFire', 'FireAnimationFrame', 'EventDispatch', 'V8.Execute']);
const FORCED = new Set(['UpdateLayoutTree', 'Layout']);

const { origins, browser, close } = await openSite();
const record = pipeline(100);

/** The complete events of the renderer main thread that worked most in `events`. */
function mainThread(events) {
	const mains = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
	const of = (m) => events.filter((e) => e.pid === m.pid && e.tid === m.tid && e.ph === 'X');
	const work = (list) => list.filter((e) => e.name === 'RunTask').reduce((sum, e) => sum + (e.tdur ?? e.dur), 0);
	return mains.map(of).sort((a, b) => work(b) - work(a))[0] ?? [];
}

/** In the page: the elements of the node cards that the renderer keeps as layers of their own. */
function cardLayers() {
	let count = 0;
	for (const element of document.querySelectorAll('.svelte-flow__node, .svelte-flow__node *')) {
		const s = getComputedStyle(element);
		if (s.position !== 'static' || s.transform !== 'none' || s.opacity !== '1' || s.filter !== 'none' || s.clipPath !== 'none' || s.willChange !== 'auto' || s.overflow !== 'visible') count++;
	}
	return count;
}

/** Milliseconds of script in `events` (processor time of the outermost script events, forced style and layout inside them left out). */
function scriptTime(events) {
	const sorted = events.filter((e) => SCRIPT.has(e.name) || FORCED.has(e.name)).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
	let total = 0;
	let openUntil = -1;
	for (const e of sorted) {
		if (SCRIPT.has(e.name) && e.ts >= openUntil) {
			total += e.tdur ?? e.dur;
			openUntil = e.ts + e.dur;
		} else if (FORCED.has(e.name) && e.ts < openUntil) total -= e.tdur ?? e.dur;
	}
	return total / 1000;
}

async function open(origin) {
	const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	await page.addInitScript(
		({ stores, expected, cables }) => {
			window.__TESSEL_FAKE_CORE__ = { stores, storeInLaterTask: true };
			window.__expected = expected;
			window.__expectedCables = cables;
		},
		{ stores: { 'pipelines.json': { [`pipeline:${record.id}`]: record } }, expected: record.nodes.length, cables: drawnCables(record) }
	);
	await page.addInitScript(recordFrames);
	await browser.startTracing(page, { categories: CATEGORIES });
	await page.goto(`${origin}/pipelines/${record.id}`);
	await page.waitForFunction(() => typeof window.__shownAt === 'number', undefined, { timeout: 30_000 });
	const shownAfter = await page.evaluate(() => window.__shownAt);
	const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
	const main = mainThread(events);
	const start = events.find((e) => e.name === 'navigationStart' && main.length && e.pid === main[0].pid)?.ts ?? Math.min(...main.map((e) => e.ts));
	const until = main.filter((e) => e.ts >= start && e.ts < start + shownAfter * 1000);
	const opened = {
		wall: shownAfter,
		busy: until.filter((e) => e.name === 'RunTask').reduce((sum, e) => sum + (e.tdur ?? e.dur), 0) / 1000,
		script: scriptTime(until),
		recalcs: until.filter((e) => e.name === 'UpdateLayoutTree').length,
		restyled: until.filter((e) => e.name === 'UpdateLayoutTree').reduce((sum, e) => sum + (e.args?.elementCount ?? 0), 0),
		controls: await page.evaluate(() => window.__controlsShown),
		cards: await page.evaluate(() => window.__drawnAtOpening.nodes.length)
	};

	// The gain nearest the middle of the view, dragged by its title in 60 steps of one frame each, once the panels
	// and cables the opening view left out are drawn too.
	opened.drawn = await page.evaluate(
		() =>
			new Promise((done) => {
				const frame = () => (document.querySelector('[aria-label="Flow editor"][data-opened="true"][data-drawing-waits="false"]') ? done(performance.now()) : requestAnimationFrame(frame));
				frame();
			})
	);
	// What the view shows now, everything drawn, the opening frame showed too.
	opened.missed = await page.evaluate(missedAtOpening);
	const layers = await page.evaluate(cardLayers);
	const title = await page.evaluate(() => {
		const view = document.querySelector('[aria-label="Flow editor"]').getBoundingClientRect();
		const centre = (r) => ({ x: r.x + r.width / 2, y: r.y + r.height / 2 });
		const titles = [...document.querySelectorAll('.svelte-flow__node')].filter((n) => n.querySelector('button')?.textContent?.trim() === 'ON').map((n) => n.querySelector('.title').getBoundingClientRect());
		const distance = (r) => Math.hypot(centre(r).x - centre(view).x, centre(r).y - centre(view).y);
		return centre(titles.sort((a, b) => distance(a) - distance(b))[0]);
	});
	await browser.startTracing(page, { categories: CATEGORIES });
	const framesBefore = await page.evaluate(() => window.__frames.length);
	await page.mouse.move(title.x, title.y);
	await page.mouse.down();
	// The drag's last steps bring the pointer within 40 px of the canvas's edge, where the canvas pans its whole view
	// every frame; the first move of its view marks the trace.
	await page.evaluate(() => {
		const view = document.querySelector('.svelte-flow__viewport');
		const panned = new MutationObserver(() => {
			console.timeStamp('view panned');
			panned.disconnect();
		});
		panned.observe(view, { attributes: true, attributeFilter: ['style'] });
	});
	for (let i = 1; i <= 60; i++) {
		await page.mouse.move(title.x + i * 5, title.y + i * 3);
		await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
	}
	await page.mouse.up();
	const frames = await page.evaluate((from) => window.__frames.slice(from), framesBefore);
	const dragTrace = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
	const dragEvents = mainThread(dragTrace);
	const intervals = frames.slice(1).map((t, i) => t - frames[i]);
	// The elements restyled in the drag, per frame shown.
	const restyledIn = (events) => events.filter((e) => e.name === 'UpdateLayoutTree').reduce((sum, e) => sum + (e.args?.elementCount ?? 0), 0);
	const tasks = dragEvents.filter((e) => e.name === 'RunTask');
	const inside = (task) => dragEvents.filter((e) => e.ts >= task.ts && e.ts < task.ts + task.dur);
	const dispatches = (task, type) => inside(task).some((e) => e.name === 'EventDispatch' && e.args?.data?.type === type);
	// The drag starts with the first move after the press.
	const press = tasks.findIndex((task) => dispatches(task, 'pointerdown'));
	const startTask = tasks.slice(press + 1).find((task) => dispatches(task, 'mousemove'));
	const letGo = tasks.find((task) => dispatches(task, 'pointerup'));
	// The frames drawn while the view pans: from its first move until the let-go.
	const pannedAt = dragTrace.find((e) => e.name === 'TimeStamp' && e.args?.data?.message === 'view panned')?.ts ?? Infinity;
	const panFrames = tasks
		.filter((task) => task.ts >= pannedAt && (!letGo || task.ts < letGo.ts) && inside(task).some((e) => e.name === 'Paint'))
		.map((task) => (task.tdur ?? task.dur) / 1000);
	const taskMs = tasks.map((e) => (e.tdur ?? e.dur) / 1000);
	const dragged = {
		restyled: restyledIn(dragEvents) / Math.max(1, intervals.length),
		startRestyled: startTask ? restyledIn(inside(startTask)) : 0,
		letGoRestyled: letGo ? restyledIn(inside(letGo)) : 0,
		letGoTask: letGo ? (letGo.tdur ?? letGo.dur) / 1000 : 0,
		panFrames: panFrames.length,
		panFrame: median(panFrames),
		panOver: panFrames.filter((ms) => ms > FRAME_MS).length,
		busy: taskMs.reduce((sum, ms) => sum + ms, 0) / Math.max(1, intervals.length),
		longestTask: Math.max(0, ...taskMs),
		tasksOver: taskMs.filter((ms) => ms > FRAME_MS).length,
		longest: Math.max(...intervals),
		late: intervals.filter((d) => d > LATE_MS).length,
		frames: intervals.length
	};
	await context.close();
	return { opened, dragged, layers };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? 0;
const spread = (values, digits = 0) => {
	const sorted = [...values].sort((a, b) => a - b);
	return `${median(sorted).toFixed(digits)} [${sorted[0].toFixed(digits)}-${sorted.at(-1).toFixed(digits)}]`;
};

console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
const results = origins.map(() => []);
for (let i = 0; i < runs; i++) for (const [b, origin] of origins.entries()) results[b].push(await open(origin));
let over = false;
for (const [b, list] of results.entries()) {
	const pick = (f) => list.map(f);
	console.log(`${record.nodes.length} nodes, ${record.edges.length} cables${builds.length > 1 ? `, build ${b + 1} (${builds[b]})` : ''}, median [min-max] of ${runs}:`);
	const missed = list.flatMap((r) => [...r.opened.missed.nodes.map((id) => `node ${id}`), ...r.opened.missed.cables.map((id) => `cable ${id}`)]);
	console.log(`  open: ${spread(pick((r) => r.opened.wall))} ms wall, main thread ${spread(pick((r) => r.opened.busy))} ms, the page's scripts ${spread(pick((r) => r.opened.script))} ms, style recalculations ${spread(pick((r) => r.opened.recalcs))} (budget ${OPEN_RECALCS_BUDGET}) restyling ${spread(pick((r) => r.opened.restyled))} elements (budget ${OPEN_RESTYLED_BUDGET}), the nodes' controls built ${spread(pick((r) => r.opened.controls))} (budget ${OPEN_CONTROLS_BUDGET}), the nodes' cards built ${spread(pick((r) => r.opened.cards))} (budget ${OPEN_CARDS_BUDGET}); everything drawn after ${spread(pick((r) => r.opened.drawn))} ms`);
	if (missed.length > 0) console.log(`  the opening frame did not show what its view shows once everything is drawn: ${[...new Set(missed)].join(', ')}`);
	console.log(`  the cards' layers once drawn ${spread(pick((r) => r.layers))} (budget ${LAYERS_BUDGET})`);
	console.log(`  drag: elements restyled per frame ${spread(pick((r) => r.dragged.restyled))} (budget ${DRAG_RESTYLED_BUDGET}), in the frame that starts it ${spread(pick((r) => r.dragged.startRestyled))} (budget ${DRAG_START_RESTYLED_BUDGET}), main-thread processor time per frame ${spread(pick((r) => r.dragged.busy), 1)} ms, tasks over ${FRAME_MS} ms ${spread(pick((r) => r.dragged.tasksOver))}, longest task ${spread(pick((r) => r.dragged.longestTask), 1)} ms, longest frame ${spread(pick((r) => r.dragged.longest), 1)} ms, frames late ${spread(pick((r) => r.dragged.late))} of ${median(pick((r) => r.dragged.frames))}`);
	console.log(`  frames while the view pans at the canvas's edge ${spread(pick((r) => r.dragged.panFrames))}, their main-thread processor time ${spread(pick((r) => r.dragged.panFrame), 1)} ms, over ${FRAME_MS} ms ${spread(pick((r) => r.dragged.panOver))}`);
	console.log(`  let-go: elements restyled in its task ${spread(pick((r) => r.dragged.letGoRestyled))} (budget ${LET_GO_RESTYLED_BUDGET}), its processor time ${spread(pick((r) => r.dragged.letGoTask), 1)} ms`);
	if (b === 0)
		over =
			median(pick((r) => r.opened.recalcs)) > OPEN_RECALCS_BUDGET ||
			median(pick((r) => r.opened.restyled)) > OPEN_RESTYLED_BUDGET ||
			median(pick((r) => r.opened.controls)) > OPEN_CONTROLS_BUDGET ||
			median(pick((r) => r.opened.cards)) > OPEN_CARDS_BUDGET ||
			missed.length > 0 ||
			median(pick((r) => r.dragged.restyled)) > DRAG_RESTYLED_BUDGET ||
			median(pick((r) => r.dragged.startRestyled)) > DRAG_START_RESTYLED_BUDGET ||
			median(pick((r) => r.dragged.letGoRestyled)) > LET_GO_RESTYLED_BUDGET ||
			median(pick((r) => r.layers)) > LAYERS_BUDGET;
}
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
await close();
if (over) console.log('over budget');
process.exit(over ? 1 : 0);
