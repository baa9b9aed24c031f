// Where the main thread's time goes in each frame of a node drag in the 100-node, 150-cable editor, from chromium
// performance traces (production build, headless Debian chromium, in-page fake core): the press's task, the
// frames of the drag, the frames drawn while the canvas pans its view (the pointer within 40 px of the canvas's
// edge: the canvas library then moves its whole view every frame), the let-go's task and the frame after it, each
// as median [min-max] of the task's processor time and of the style, layout, pre-paint, paint, layerizing and
// script inside it, and how many frames of each run took over 16.7 ms. Traced times are longer than untraced ones
// (see drag-handlers.mjs); they are for comparing builds run by run and for seeing which part grows.
// Modes (argument 2): `drag` (the drag of editor-budget.mjs: the gain nearest the middle, 60 steps of 5 and 3 px,
// reaching the edge in its last steps), `edge` (20 steps to 20 px inside the canvas's right edge, then held there
// 90 frames while the canvas pans), `pane` (the view dragged by its background, 60 steps).
// TESSEL_UI_COMPARE=<dir> measures a second build run by run. TESSEL_DRAG_STYLES='["", "<css>"]' instead measures
// the first build once per style sheet added to the page (to try a rule without a build). TESSEL_DRAG_SHOTS=<dir>
// saves screenshots (animations stopped) at rest, mid-drag, after the drag and after a zoom.
// Usage: bash scripts/build-ui && node bench/ui/drag-frames.mjs [runs] [drag|edge|pane]
import { loadavg } from 'node:os';
import { builds, openSite } from './site.mjs';
import { pipeline } from './pipelines.mjs';

const runs = Number(process.argv[2] ?? 3);
const mode = process.argv[3] ?? 'drag';
const styles = process.env.TESSEL_DRAG_STYLES ? JSON.parse(process.env.TESSEL_DRAG_STYLES) : null;
const shots = process.env.TESSEL_DRAG_SHOTS;
const FRAME_MS = 16.7;
const CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel'];
const PARTS = { style: ['UpdateLayoutTree'], layout: ['Layout'], prePaint: ['PrePaint'], paint: ['Paint'], layerize: ['Layerize'] };
// The trace events in which the page's scripts run (the outermost counted; style and layout they force included).
const SCRIPT = new Set(['FunctionCall', 'EvaluateScript', 'RunMicrotasks', 'TimerFire', 'FireAnimationFrame', 'EventDispatch', 'V8.Execute']);

const { origins, browser, close } = await openSite();
const record = pipeline(100);
const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

/** The trace events of the renderer main thread that worked most. */
function mainThread(events) {
	const mains = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
	const of = (m) => events.filter((e) => e.pid === m.pid && e.tid === m.tid);
	const work = (list) => list.filter((e) => e.name === 'RunTask').reduce((sum, e) => sum + (e.tdur ?? e.dur), 0);
	return mains.map(of).sort((a, b) => work(b) - work(a))[0] ?? [];
}

/** One traced drag; the breakdown of its tasks, each with its kind. */
async function run(origin, style, name) {
	const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	await page.addInitScript((stores) => (window.__TESSEL_FAKE_CORE__ = { stores, storeInLaterTask: true }), { 'pipelines.json': { [`pipeline:${record.id}`]: record } });
	await page.goto(`${origin}/pipelines/${record.id}`);
	await page.waitForFunction(() => document.querySelector('[aria-label="Flow editor"][data-opened="true"][data-drawing-waits="false"]'), undefined, { timeout: 30_000 });
	if (style) await page.addStyleTag({ content: style });
	await page.waitForTimeout(300);
	const { start, edge } = await page.evaluate((mode) => {
		const view = document.querySelector('[aria-label="Flow editor"]').getBoundingClientRect();
		const edge = view.right - 20;
		if (mode === 'pane') {
			for (let y = view.top + 100; y < view.bottom - 100; y += 7)
				for (let x = view.left + 100; x < view.right - 100; x += 7) if (document.elementFromPoint(x, y)?.classList.contains('svelte-flow__pane')) return { start: { x, y }, edge };
		}
		const centre = (r) => ({ x: r.x + r.width / 2, y: r.y + r.height / 2 });
		const distance = (r) => Math.hypot(centre(r).x - centre(view).x, centre(r).y - centre(view).y);
		const titles = [...document.querySelectorAll('.svelte-flow__node')].filter((n) => n.querySelector('button')?.textContent?.trim() === 'ON').map((n) => n.querySelector('.title').getBoundingClientRect());
		return { start: centre(titles.sort((a, b) => distance(a) - distance(b))[0]), edge };
	}, mode);
	if (shots) await page.screenshot({ path: `${shots}/${name}-rest.png`, animations: 'disabled' });
	await browser.startTracing(page, { categories: CATEGORIES });
	await page.mouse.move(start.x, start.y);
	await page.mouse.down();
	// The first move of the view marks the trace.
	await page.evaluate(() => {
		const panned = new MutationObserver(() => {
			console.timeStamp('view panned');
			panned.disconnect();
		});
		panned.observe(document.querySelector('.svelte-flow__viewport'), { attributes: true, attributeFilter: ['style'] });
	});
	if (mode === 'edge') {
		for (let s = 1; s <= 20; s++) {
			await page.mouse.move(start.x + ((edge - start.x) * s) / 20, start.y);
			await frame(page);
		}
		await page.evaluate(() => new Promise((done) => { let n = 0; const next = () => (++n >= 90 ? done() : requestAnimationFrame(next)); requestAnimationFrame(next); }));
	} else {
		for (let s = 1; s <= 60; s++) {
			await page.mouse.move(start.x + (mode === 'pane' ? -4 : 5) * s, start.y + (mode === 'pane' ? -2 : 3) * s);
			await frame(page);
			if (shots && s === 30) await page.screenshot({ path: `${shots}/${name}-mid.png`, animations: 'disabled' });
		}
	}
	await page.mouse.up();
	await page.waitForTimeout(300);
	const all = mainThread(JSON.parse((await browser.stopTracing()).toString()).traceEvents);
	if (shots) {
		await page.waitForTimeout(700);
		await page.screenshot({ path: `${shots}/${name}-after.png`, animations: 'disabled' });
		await page.mouse.move(500, 400);
		await page.mouse.wheel(0, -300);
		await page.waitForTimeout(800);
		await page.screenshot({ path: `${shots}/${name}-zoomed.png`, animations: 'disabled' });
	}
	await context.close();

	const events = all.filter((e) => e.ph === 'X');
	const tasks = events.filter((e) => e.name === 'RunTask');
	const inside = (task) => events.filter((e) => e.ts >= task.ts && e.ts < task.ts + task.dur);
	const dispatches = (task, type) => inside(task).some((e) => e.name === 'EventDispatch' && e.args?.data?.type === type);
	const pannedAt = all.find((e) => e.name === 'TimeStamp' && e.args?.data?.message === 'view panned')?.ts ?? Infinity;
	const press = tasks.find((task) => dispatches(task, 'pointerdown'));
	const letGo = tasks.find((task) => dispatches(task, 'pointerup'));
	const out = [];
	let afterLetGo = false;
	for (const task of tasks) {
		if (!press || !letGo || task.ts < press.ts) continue;
		const within = inside(task);
		const drawn = within.some((e) => e.name === 'Paint');
		let kind = null;
		if (task === press) kind = 'press';
		else if (task === letGo) kind = 'let-go';
		else if (drawn && task.ts > letGo.ts && !afterLetGo) kind = 'the frame after the let-go';
		else if (drawn && task.ts < letGo.ts) kind = task.ts >= pannedAt ? 'a frame while the view pans' : 'a frame of the drag';
		if (!kind) continue;
		if (kind === 'the frame after the let-go') afterLetGo = true;
		const entry = { kind, task: (task.tdur ?? task.dur) / 1000 };
		for (const [part, names] of Object.entries(PARTS)) entry[part] = within.filter((e) => names.includes(e.name)).reduce((sum, e) => sum + (e.tdur ?? e.dur), 0) / 1000;
		let until = -1;
		entry.script = 0;
		for (const e of within.filter((e) => SCRIPT.has(e.name)).sort((a, b) => a.ts - b.ts || b.dur - a.dur))
			if (e.ts >= until) {
				entry.script += (e.tdur ?? e.dur) / 1000;
				until = e.ts + e.dur;
			}
		out.push(entry);
	}
	return out;
}

const spread = (values) => {
	const sorted = [...values].sort((a, b) => a - b);
	return `${sorted[Math.floor(sorted.length / 2)].toFixed(1)} [${sorted[0].toFixed(1)}-${sorted.at(-1).toFixed(1)}]`;
};

console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}; mode ${mode}`);
const measured = styles ? styles.map((style) => ({ origin: origins[0], style, label: style ? `style ${style}` : 'no style added' })) : origins.map((origin, b) => ({ origin, style: '', label: `build ${b + 1} (${builds[b]})` }));
const results = measured.map(() => []);
for (let i = 0; i < runs; i++) for (const [m, { origin, style }] of measured.entries()) results[m].push(await run(origin, style, `${m + 1}-${i + 1}`));
for (const [m, list] of results.entries()) {
	console.log(`${measured[m].label}, median [min-max] of ${runs} runs, ms:`);
	for (const kind of ['press', 'a frame of the drag', 'a frame while the view pans', 'let-go', 'the frame after the let-go']) {
		const entries = list.flat().filter((e) => e.kind === kind);
		if (entries.length === 0) continue;
		const parts = [...Object.keys(PARTS), 'script'].map((part) => `${part} ${spread(entries.map((e) => e[part]))}`).join(', ');
		console.log(`  ${kind} (${entries.length}): ${spread(entries.map((e) => e.task))}; ${parts}`);
	}
	const over = (kind) => list.map((r) => r.filter((e) => e.kind === kind && e.task > FRAME_MS).length).join(' ');
	console.log(`  frames over ${FRAME_MS} ms per run: of the drag ${over('a frame of the drag')}; while the view pans ${over('a frame while the view pans')}`);
}
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
await close();
