// The time the 100-node editor's event handlers take on the press that starts a node drag and on its let-go,
// untraced (a trace's own instrumentation of every animation's state made the let-go's handlers look several
// times slower than they are): the processing time the Event Timing API gives for the press's pointer-down and
// mouse-down and for the let-go's pointer-up, mouse-up and click (each group one task), summed per press. Each run
// opens the editor in headless Debian chromium against the in-page fake core and drags five gains near the middle
// of the view ten steps of one frame each. The Event Timing API reports only events whose press-to-paint time is
// 16 ms or more, so a press answered faster is missing from the count printed.
// Usage: bash scripts/build-ui && node bench/ui/drag-handlers.mjs [runs]; TESSEL_UI_COMPARE=<dir> measures a
// second build run by run.
import { loadavg } from 'node:os';
import { builds, openSite } from './site.mjs';
import { pipeline } from './pipelines.mjs';

const runs = Number(process.argv[2] ?? 6);
const PRESS = ['pointerdown', 'mousedown'];
const LET_GO = ['pointerup', 'mouseup', 'click'];
const { origins, browser, close } = await openSite();
const record = pipeline(100);

async function run(origin) {
	const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	await page.addInitScript(
		({ stores, names }) => {
			window.__TESSEL_FAKE_CORE__ = { stores, storeInLaterTask: true };
			window.__handled = [];
			new PerformanceObserver((list) => {
				for (const e of list.getEntries()) if (names.includes(e.name)) window.__handled.push({ name: e.name, ms: e.processingEnd - e.processingStart, at: e.startTime });
			}).observe({ type: 'event', durationThreshold: 16, buffered: true });
		},
		{ stores: { 'pipelines.json': { [`pipeline:${record.id}`]: record } }, names: [...PRESS, ...LET_GO] }
	);
	await page.goto(`${origin}/pipelines/${record.id}`);
	await page.waitForFunction(() => document.querySelector('[aria-label="Flow editor"][data-opened="true"][data-drawing-waits="false"]'), undefined, { timeout: 30_000 });
	await page.waitForTimeout(500);
	// The titles of gains whose drag stays well inside the view (no pan at its edge).
	const titles = await page.evaluate(() => {
		const view = document.querySelector('[aria-label="Flow editor"]').getBoundingClientRect();
		return [...document.querySelectorAll('.svelte-flow__node')]
			.filter((n) => n.querySelector('button')?.textContent?.trim() === 'ON')
			.map((n) => n.querySelector('.title').getBoundingClientRect())
			.map((r) => ({ x: r.x + r.width / 2, y: r.y + r.height / 2 }))
			.filter((p) => p.x > view.left + 40 && p.x < view.right - 150 && p.y > view.top + 40 && p.y < view.bottom - 100);
	});
	for (const title of titles.slice(0, 5)) {
		await page.mouse.move(title.x, title.y);
		await page.mouse.down();
		for (let s = 1; s <= 10; s++) {
			await page.mouse.move(title.x + s * 3, title.y + s * 2);
			await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
		}
		await page.mouse.up();
		await page.waitForTimeout(300);
	}
	const handled = await page.evaluate(() => window.__handled);
	await context.close();
	// The events of one press (or one let-go) share their time stamp.
	const summed = (names) => {
		const by = new Map();
		for (const e of handled.filter((e) => names.includes(e.name))) by.set(Math.round(e.at), (by.get(Math.round(e.at)) ?? 0) + e.ms);
		return [...by.values()];
	};
	return { press: summed(PRESS), letGo: summed(LET_GO) };
}

const spread = (values) => {
	if (values.length === 0) return 'none reported';
	const sorted = [...values].sort((a, b) => a - b);
	return `${sorted[Math.floor(sorted.length / 2)].toFixed(1)} [${sorted[0].toFixed(1)}-${sorted.at(-1).toFixed(1)}] ms (${sorted.length})`;
};

console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
const results = origins.map(() => ({ press: [], letGo: [] }));
for (let i = 0; i < runs; i++)
	for (const [b, origin] of origins.entries()) {
		const r = await run(origin);
		results[b].press.push(...r.press);
		results[b].letGo.push(...r.letGo);
	}
for (const [b, r] of results.entries()) {
	console.log(`${record.nodes.length} nodes, ${record.edges.length} cables${builds.length > 1 ? `, build ${b + 1} (${builds[b]})` : ''}, median [min-max] (presses reported):`);
	console.log(`  the press's handlers ${spread(r.press)}, the let-go's ${spread(r.letGo)}`);
}
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
await close();
