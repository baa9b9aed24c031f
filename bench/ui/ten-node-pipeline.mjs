// The shell bench's ten-node pipeline for the page benches: the same kinds, settings and layout (four a row, the
// spectrum and the speaker under them), on the fake core's devices. Node ids are "n0".."n9" in the order of `kinds`.
export const kinds = ['microphone', 'gain', 'eq', 'compressor', 'noiseGate', 'deEsser', 'limiter', 'levelMeter', 'spectrum', 'speaker'];
const data = [
	{ deviceId: 'Fake Microphone' },
	{ gainDb: -3, bypassed: false },
	{ gainsDb: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], bypassed: false },
	{ thresholdDb: -18, ratio: 3, attackMs: 10, releaseMs: 100, kneeDb: 6, makeupDb: 0, bypassed: false },
	{ thresholdDb: -40, rangeDb: -40, attackMs: 1, holdMs: 50, releaseMs: 200, bypassed: false },
	{ frequency: 6500, thresholdDb: -30, ratio: 4, bypassed: false },
	{ ceilingDb: -0.3, lookaheadMs: 5, releaseMs: 50, bypassed: false },
	{},
	{ smoothing: 0.5 },
	{ deviceId: 'Fake Speakers' }
];
const position = (i) => (i === 8 ? { x: 0, y: 960 } : i === 9 ? { x: 400, y: 960 } : { x: (i % 4) * 300, y: Math.floor(i / 4) * 480 });
const nodes = kinds.map((kind, i) => ({ id: `n${i}`, kind, position: position(i), data: data[i] }));
const edges = nodes.slice(1).map((node, i) => ({ id: `e${i}`, source: `n${i}`, sourceHandle: 'ch1', target: node.id, targetHandle: 'ch1' }));

/** The node id of the pipeline's node of `kind`. */
export const idOf = (kind) => `n${kinds.indexOf(kind)}`;

export const record = { id: 'bench10', name: 'Bench ten', nodes, edges, createdAt: 1, updatedAt: Date.now() - 60_000, version: 1 };

/**
 * A page of its own at `path` of `origin` (the list "/" or the editor) with the pipeline stored in its fake core,
 * read `settleMs` after it shows: in the editor the pipeline is started from the header first, so its panels take
 * readings as in the shell bench. Resolves to the context, the page and whether it started the pipeline.
 */
export async function openSettled(browser, origin, path, settleMs) {
	const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	await page.addInitScript((stores) => {
		window.__TESSEL_FAKE_CORE__ = { stores };
	}, { 'pipelines.json': { [`pipeline:${record.id}`]: record } });
	await page.goto(`${origin}${path}`);
	await page.waitForSelector(path === '/' ? 'main' : '.svelte-flow__node', { timeout: 30_000 });
	let started = false;
	if (path !== '/') {
		const start = page.getByRole('button', { name: 'Start', exact: true });
		if (await start.count()) {
			await start.first().click();
			await page.getByRole('button', { name: 'Stop', exact: true }).first().waitFor();
			started = true;
		}
	}
	// A deadline the page's own work cannot shorten: the figures are read at the same moment after the start.
	await page.waitForFunction((until) => performance.now() > until, await page.evaluate((ms) => performance.now() + ms, settleMs), { polling: 250, timeout: settleMs * 3 });
	return { context, page, started };
}
