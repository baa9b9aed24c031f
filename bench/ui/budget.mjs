// Front-end budgets, measured on the production build in headless Debian chromium against the in-page fake core:
// the JavaScript the first route loads (gzipped, goal < 300 KB) and the time from navigation to the first render
// of the root layout (median of cold page loads, goal < 500 ms).
// Usage: bash scripts/build-ui && node bench/ui/budget.mjs [runs]
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { build, openSite } from './site.mjs';
import { gzipSync } from 'node:zlib';

const runs = Number(process.argv[2] ?? 10);

const JS_BUDGET_KB = 300;
const RENDER_BUDGET_MS = 500;

const { origin, browser, close } = await openSite();

async function load() {
	const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	await page.addInitScript(() => {
		window.__TESSEL_FAKE_CORE__ = {};
		new MutationObserver((_, observer) => {
			if (document.querySelector('nav[aria-label="Tessel navigation"]')) {
				window.__firstRender = performance.now();
				observer.disconnect();
			}
		}).observe(document, { childList: true, subtree: true });
	});
	const scripts = new Set();
	page.on('response', (response) => {
		if (response.url().endsWith('.js')) scripts.add(new URL(response.url()).pathname);
	});
	await page.goto(origin + '/');
	await page.waitForFunction(() => typeof window.__firstRender === 'number');
	const rendered = await page.evaluate(() => window.__firstRender);
	await context.close();
	return { rendered, scripts };
}

const times = [];
let scripts = new Set();
for (let i = 0; i < runs; i++) {
	const result = await load();
	times.push(result.rendered);
	scripts = result.scripts;
}
await close();

let gzipped = 0;
for (const path of scripts) gzipped += gzipSync(await readFile(join(build, path)), { level: 9 }).length;
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
const jsKb = gzipped / 1024;

console.log(`first route JavaScript: ${scripts.size} files, ${jsKb.toFixed(1)} KB gzipped (budget ${JS_BUDGET_KB} KB)`);
console.log(`first render of the root layout: median ${median.toFixed(0)} ms, min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms over ${runs} cold loads (budget ${RENDER_BUDGET_MS} ms)`);
const { loadavg, cpus } = await import('node:os');
console.log(`machine load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores (render times grow with it)`);
const over = jsKb >= JS_BUDGET_KB || median >= RENDER_BUDGET_MS;
if (over) console.log('over budget');
process.exit(over ? 1 : 0);
