// The scripts the editor's first view loads: the production build in headless Debian chromium against the in-page
// fake core, the shell bench's ten-node pipeline opened in its editor and started, and the scripts the page has
// loaded 5 s after its canvas shows (what a dialog, the toasts, a menu, a tooltip or a node kind not in the
// pipeline needs loads when first used). Prints their decoded bytes and count, the pipelines list's beside them,
// and the largest scripts. Each 100 KiB of script loaded at start costs the window's web process about 1 MiB
// (shell_start_bench MemoryBesideBlankView), so the bench fails when the editor's scripts pass
// TESSEL_EDITOR_SCRIPTS_KIB (545 by default; 607.5 KiB when the dialogs, the toasts and the tooltips' placing code
// loaded at start and cuid2 made the ids, 530.9 since). `TESSEL_UI_COMPARE=<dir>` measures a second build beside
// the first.
//   node bench/ui/editor-scripts.mjs
import { openSite } from './site.mjs';
import { openSettled, record } from './ten-node-pipeline.mjs';

const BUDGET_KIB = Number(process.env.TESSEL_EDITOR_SCRIPTS_KIB ?? 545);
const SETTLE_MS = 5000;
const site = await openSite();

/** The scripts `path` has loaded 5 s after it shows: [path, decoded bytes] by size. */
async function scripts(origin, path) {
	const { context, page } = await openSettled(site.browser, origin, path, SETTLE_MS);
	const loaded = await page.evaluate(() =>
		performance
			.getEntriesByType('resource')
			.filter((e) => new URL(e.name).pathname.endsWith('.js'))
			.map((e) => [new URL(e.name).pathname, e.decodedBodySize])
	);
	await context.close();
	return loaded.sort((a, b) => b[1] - a[1]);
}

const kib = (list) => list.reduce((sum, [, bytes]) => sum + bytes, 0) / 1024;
let over = false;
for (const [b, origin] of site.origins.entries()) {
	const name = b ? 'compare' : 'build';
	const list = await scripts(origin, '/');
	const editor = await scripts(origin, `/pipelines/${record.id}`);
	console.log(`${name}: editor ${kib(editor).toFixed(1)} KiB in ${editor.length} scripts (budget ${BUDGET_KIB}); list ${kib(list).toFixed(1)} KiB in ${list.length}`);
	for (const [path, bytes] of editor.slice(0, 12)) console.log(`  ${(bytes / 1024).toFixed(1).padStart(6)} KiB ${path}`);
	if (!b) over = kib(editor) > BUDGET_KIB;
}
await site.close();
if (over) console.log('over budget');
process.exit(over ? 1 : 0);
