// The editor's frame on the in-page fake core: the header's name field and run button, the palette's texts and
// icons, and the canvas's context menu.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fakeCalls, openPage, screenshotPath, storedPipeline, usePageRun } from '../support/pages';

const run = usePageRun();

async function openEditor(nodes: unknown[] = [], id = 'p', more: ReturnType<typeof storedPipeline>[] = []): Promise<Page> {
	const records = [storedPipeline(id, 'Frame', nodes), ...more];
	const page = await openPage(run.browser, run.server.origin, `/pipelines/${id}`, {
		stores: { 'pipelines.json': Object.fromEntries(records.map((r) => [`pipeline:${r.id}`, r])) }
	});
	await page.getByRole('region', { name: 'Flow editor' }).waitFor();
	return page;
}

const failSaves = (page: Page, text: string | null) =>
	page.evaluate((t) => ((window as unknown as { __tesselFakeCore: { facilities: { failSaves: string | null } } }).__tesselFakeCore.facilities.failSaves = t), text);

describe('editor frame', () => {
	it('shows a rename the store refuses as the autosave shows a refused save', async () => {
		const page = await openEditor();
		// The save of the opened pipeline first: only the rename's save meets the full disk.
		await page.getByTestId('saved-indicator').getByText('Saved just now').waitFor();
		await failSaves(page, 'disk full');
		await page.getByRole('textbox', { name: 'Pipeline name' }).fill('Renamed');
		await page.getByText('Could not save the pipeline: disk full').waitFor();
		await page.getByRole('dialog', { name: 'Something went wrong' }).getByText('disk full').waitFor();
		await page.context().close();
	});

	it('closes a context menu at a press on another node, and keeps it at a press inside it', async () => {
		const gain = (id: string, x: number) => ({ id, kind: 'gain', position: { x, y: 60 }, data: { gainDb: 0, bypassed: false } });
		const page = await openEditor([gain('a', 40), gain('b', 400)]);
		const a = page.locator('.svelte-flow__node[data-id="a"]');
		const b = page.locator('.svelte-flow__node[data-id="b"]');
		await a.click({ button: 'right', position: { x: 30, y: 12 } });
		const menu = page.getByRole('menu', { name: 'node menu' });
		await menu.waitFor();
		const box = (await menu.boundingBox())!;
		await page.mouse.move(box.x + 4, box.y + 2);
		await page.mouse.down();
		await page.mouse.up();
		expect(await menu.count()).toBe(1);
		await b.click({ position: { x: 30, y: 12 } });
		await menu.waitFor({ state: 'detached' });
		await page.context().close();
	});

	it('draws every scroll bar of the page by its own rules, which the web view repaints only when it changes', async () => {
		const page = await openEditor();
		// Without a GPU the web view repainted a bar in the toolkit's style in every rendering pass of the page (the
		// palette's, with every frame the panels asked for); a bar the page's rules draw is repainted when it changes.
		const bars = await page.evaluate(() =>
			[...document.querySelectorAll('*')]
				.filter((element) => element.scrollHeight > element.clientHeight && ['auto', 'scroll'].includes(getComputedStyle(element).overflowY))
				.map((element) => ({ element: `${element.tagName.toLowerCase()}.${[...element.classList].join('.')}`, width: getComputedStyle(element, '::-webkit-scrollbar').width }))
		);
		expect(bars.map((bar) => bar.element)).toContainEqual(expect.stringMatching(/^div\.list/));
		for (const bar of bars) expect(bar).toEqual({ element: bar.element, width: '8px' });
		await page.context().close();
	});

	it("names the noise suppressor that runs in its palette text", async () => {
		const page = await openEditor();
		await page.locator('.entry[data-kind="noiseSuppressor"] .what').hover();
		const tip = page.getByRole('tooltip');
		await tip.waitFor();
		const text = await tip.innerText();
		expect(text).toContain('libspeexdsp');
		expect(text).not.toMatch(/deep-learning/i);
		await page.context().close();
	});

	it("titles the run button by what it does, and says in the header which other pipeline runs", async () => {
		const gain = { id: 'g', kind: 'gain', position: { x: 100, y: 100 }, data: { gainDb: 0, bypassed: false } };
		const page = await openEditor([gain], 'b', [storedPipeline('a', 'Playing', [gain])]);
		const button = page.locator('.button.run');
		const shows = async () => [(await button.textContent())!.trim(), await button.getAttribute('title')];
		await button.click();
		await expect.poll(shows).toEqual(['Stop', 'Stop pipeline']);
		expect(await page.getByTestId('other-running').count()).toBe(0);
		await button.click();
		await expect.poll(shows).toEqual(['Start', 'Start pipeline']);

		await page.evaluate(() => (window as unknown as { __tesselTest: { start(id: string): Promise<void> } }).__tesselTest.start('a'));
		await expect.poll(shows).toEqual(['Stop', 'Stop pipeline']);
		await expect.poll(() => page.getByTestId('other-running').textContent()).toBe('Another pipeline is running: Playing');
		await page.screenshot({ path: screenshotPath('editor-other-running') });
		await button.click();
		await page.getByTestId('other-running').waitFor({ state: 'detached' });
		await page.context().close();
	});

	it('releases a Net Receiver when its node leaves the document, not when the editor closes', async () => {
		const rx = { id: 'rx', kind: 'netReceiver', position: { x: 100, y: 100 }, data: { port: 5004, channels: 1 } };
		const page = await openEditor([rx]);
		await expect.poll(async () => (await fakeCalls(page, 'net_receiver_listen')).map((c) => c.args)).toEqual([{ nodeId: 'rx', port: 5004 }]);
		await page.locator('a.back').click();
		await page.getByRole('region', { name: 'Flow editor' }).waitFor({ state: 'detached' });
		await page.goBack();
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await expect.poll(async () => (await fakeCalls(page, 'net_receiver_listen')).length).toBe(2);
		expect(await fakeCalls(page, 'net_receiver_release')).toEqual([]);

		await page.locator('.svelte-flow__node[data-id="rx"]').click({ button: 'right', position: { x: 30, y: 12 } });
		await page.getByRole('menuitem', { name: 'Delete' }).click();
		await expect.poll(async () => (await fakeCalls(page, 'net_receiver_release')).map((c) => c.args)).toEqual([{ nodeId: 'rx' }]);
		await page.context().close();
	});

	it("draws each kind's icon as the registry table names it: shared only where it says so, line drawings at their stroke", async () => {
		const page = await openEditor();
		const glyphs = await page.locator('.entry[data-kind]').evaluateAll((entries) =>
			entries.map((entry) => {
				const svg = entry.querySelector('.tile svg')!;
				return {
					kind: entry.getAttribute('data-kind')!,
					drawing: svg.innerHTML.replace(/<!--.*?-->/g, ''),
					stroke: svg.getAttribute('stroke-width'),
					caps: `${svg.getAttribute('stroke-linecap')}/${svg.getAttribute('stroke-linejoin')}`
				};
			})
		);
		expect(glyphs).toHaveLength(28);
		const byDrawing = new Map<string, string[]>();
		for (const glyph of glyphs) byDrawing.set(glyph.drawing, [...(byDrawing.get(glyph.drawing) ?? []), glyph.kind]);
		const shared = [...byDrawing.values()].filter((kinds) => kinds.length > 1).map((kinds) => kinds.sort());
		expect(shared.sort()).toEqual([
			['deEsser', 'systemAudio', 'tts'],
			['levelMeter', 'spectrum']
		]);
		const lineDrawings = ['fileRecording', 'channelBalance', 'saturator', 'limiter', 'compressor', 'noiseGate', 'delay', 'reverb'];
		for (const glyph of glyphs.filter((g) => lineDrawings.includes(g.kind))) {
			expect([glyph.kind, glyph.stroke, glyph.caps]).toEqual([glyph.kind, glyph.kind === 'fileRecording' ? '1.4' : '1.5', 'round/round']);
		}
		await page.locator('.palette').screenshot({ path: screenshotPath('palette-icons') });
		await page.locator('.entry[data-kind="plugin"]').scrollIntoViewIfNeeded();
		await page.locator('.palette').screenshot({ path: screenshotPath('palette-icons-effects') });
		await page.context().close();
	});

	it("draws each node's kind icon first in its title, a drawing of its own on every node, also on one added later", async () => {
		const gain = (id: string, x: number) => ({ id, kind: 'gain', position: { x, y: 60 }, data: { gainDb: 0, bypassed: false } });
		const mic = { id: 'm', kind: 'microphone', position: { x: 40, y: 300 }, data: { deviceId: null } };
		const page = await openEditor([gain('a', 40), gain('b', 400), mic]);
		await page.getByRole('button', { name: 'Add Gain' }).click();
		await expect.poll(() => page.locator('.svelte-flow__node').count()).toBe(4);
		const strip = (html: string | undefined) => html?.replace(/<!--.*?-->/g, '');
		const titles = await page.locator('.svelte-flow__node').evaluateAll((nodes) =>
			nodes.map((node) => {
				const title = node.querySelector('.title')!;
				return { kind: node.className.match(/svelte-flow__node-(\w+)/)![1], icons: title.querySelectorAll('svg').length, first: title.firstElementChild?.tagName, svg: title.querySelector('svg')?.outerHTML };
			})
		);
		expect(titles.map((t) => [t.kind, t.icons, t.first])).toEqual([
			['gain', 1, 'svg'],
			['gain', 1, 'svg'],
			['microphone', 1, 'svg'],
			['gain', 1, 'svg']
		]);
		// Each title's icon is the palette's drawing of its kind, at the title's size.
		const tiles = await page.locator('.entry[data-kind]').evaluateAll((entries) => Object.fromEntries(entries.map((entry) => [entry.getAttribute('data-kind')!, entry.querySelector('.tile svg')!.outerHTML])));
		const atTitleSize = (svg: string) => svg.replace(' width="14" height="14"', ' width="0.75rem" height="0.75rem"');
		for (const title of titles) expect(strip(title.svg)).toBe(atTitleSize(strip(tiles[title.kind])!));
		const adds = await page.locator('.entry .add').evaluateAll((buttons) => buttons.map((button) => button.querySelectorAll('svg.lucide-plus').length));
		expect(adds).toHaveLength(28);
		expect(new Set(adds)).toEqual(new Set([1]));
		await page.context().close();
	});
});
