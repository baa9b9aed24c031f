// What the page holds at start, for the memory the editor adds over the pipelines list: the production build in
// headless chromium against the in-page fake core, the ten-node pipeline of the shell bench (the same kinds, its
// readings flowing once it runs), on the pipelines list and in its editor. Five seconds after the page is shown,
// after a collection: the JavaScript heap in use, the document's elements (and how many of them are in the palette,
// the header, the node cards, the cables and SVG), the head's links (module preloads and style sheets), the style
// sheets' rules, the loaded scripts' bytes and the fonts. Figures are medians over `runs` (3) pages per view, the
// views taking turns; `TESSEL_UI_COMPARE=<dir>` measures a second build in the same turns. The editor's heap and
// document nodes have budgets (the build under test's medians; exits 1 over either): in WebKit the web process
// follows both, its JavaScript heap holding 12-14 MiB where chromium's holds 7.9, and its document about 0.85 MiB per
// 1,000 nodes.
//   node bench/ui/page-memory.mjs [runs]
import { openSite } from './site.mjs';
import { openSettled, record } from './ten-node-pipeline.mjs';

const runs = Number(process.argv[2] ?? 3);
// December 2026: 7.9 MiB and 5,619 nodes (the list page 3.6 and 803).
const EDITOR_HEAP_BUDGET_MIB = 9.0;
const EDITOR_DOM_NODES_BUDGET = 6200;
const site = await openSite();
const SETTLE_MS = 5000;

/** The figures of one page at `path`, once it has shown and settled. */
async function measure(origin, path) {
	const { context, page, started } = await openSettled(site.browser, origin, path, SETTLE_MS);
	const cdp = await context.newCDPSession(page);
	await cdp.send('HeapProfiler.enable');
	await cdp.send('HeapProfiler.collectGarbage');
	const heap = await cdp.send('Runtime.getHeapUsage');
	const counters = await cdp.send('Memory.getDOMCounters').catch(() => ({ nodes: 0, jsEventListeners: 0 }));
	const page_ = await page.evaluate(() => ({
		elements: document.getElementsByTagName('*').length,
		// Where the elements are: the palette, the header, the canvas's node cards and cables, and SVG's (icons).
		...Object.fromEntries(
			Object.entries({ palette: 'aside', header: 'header', nodeCards: '.svelte-flow__node', cables: '.svelte-flow__edge' }).map(([name, selector]) => [
				`${name}Elements`,
				[...document.querySelectorAll(selector)].reduce((sum, e) => sum + 1 + e.getElementsByTagName('*').length, 0)
			])
		),
		svgElements: document.getElementsByTagNameNS('http://www.w3.org/2000/svg', '*').length,
		links: document.head.getElementsByTagName('link').length,
		rules: [...document.styleSheets].reduce((sum, sheet) => sum + (() => { try { return sheet.cssRules.length; } catch { return 0; } })(), 0),
		scriptKiB: performance.getEntriesByType('resource').filter((e) => e.initiatorType === 'script' || e.name.endsWith('.js')).reduce((sum, e) => sum + e.decodedBodySize, 0) / 1024,
		fonts: [...document.fonts].filter((font) => font.status === 'loaded').length
	}));
	await context.close();
	return { started: Number(started), heapMiB: heap.usedSize / 2 ** 20, domNodes: counters.nodes, listeners: counters.jsEventListeners, ...page_ };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const views = [
	['list', '/'],
	['editor', `/pipelines/${record.id}`]
];
const figures = {};
for (let run = 0; run < runs; run++)
	for (const [b, origin] of site.origins.entries())
		for (const [view, path] of views) {
			const name = `${b ? 'compare_' : ''}${view}`;
			const measured = await measure(origin, path);
			for (const [key, value] of Object.entries(measured)) (figures[name] ??= {})[key] = [...(figures[name]?.[key] ?? []), value];
		}
await site.close();
for (const [name, byKey] of Object.entries(figures))
	console.log(`${name}: ${Object.entries(byKey).map(([key, values]) => `${key} ${median(values).toFixed(key === 'heapMiB' || key === 'scriptKiB' ? 1 : 0)}`).join(', ')}`);
const editorHeap = median(figures.editor.heapMiB);
const editorNodes = median(figures.editor.domNodes);
console.log(`editor budgets: heap ${editorHeap.toFixed(1)} MiB (budget ${EDITOR_HEAP_BUDGET_MIB}), document nodes ${editorNodes} (budget ${EDITOR_DOM_NODES_BUDGET})`);
if (editorHeap > EDITOR_HEAP_BUDGET_MIB || editorNodes > EDITOR_DOM_NODES_BUDGET) {
	console.log('over budget');
	process.exitCode = 1;
}
