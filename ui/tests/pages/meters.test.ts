// The monitor panels on the in-page fake core with the page clock driving animation frames: the level meter
// from synthetic "audio://meter" events (columns per channel, read-outs, clip latch, hold and fall, reset), and
// the page telling the core which nodes' readings its panels draw.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { chooseListOption, emit, fakeCalls, fitWholeGraph, openPage, screenshotPath, storedPipeline, usePageRun } from '../support/pages';

const run = usePageRun();

async function openMeter(): Promise<Page> {
	const record = storedPipeline('p', 'Meters', [{ id: 'lm', kind: 'levelMeter', position: { x: 60, y: 40 }, data: {} }]);
	const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { stores: { 'pipelines.json': { 'pipeline:p': record } }, clock: true });
	await page.getByRole('region', { name: 'Flow editor' }).waitFor();
	await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
	return page;
}

const texts = async (page: Page, testId: string) =>
	(await page.getByTestId(testId).locator('.readout').allTextContents()).map((t) => t.trim());

describe('level meter panel', () => {
	it('meters each channel, latches the clip, holds the peak 1.5 s, falls 20 dB/s and resets', async () => {
		const page = await openMeter();
		const node = page.locator('.svelte-flow__node[data-id="lm"]');
		expect(await node.getByTestId('level-column').count()).toBe(1);
		expect(await texts(page, 'level-current')).toEqual(['\u2212\u221e']);

		await emit(page, 'audio://meter', { nodeId: 'lm', peaks: [1, 10 ** (-20 / 20)], rms: [0.5, 0.05] });
		await emit(page, 'audio://meter', { nodeId: 'other', peaks: [0.001], rms: [0.001] });
		await page.clock.runFor(100);
		await expect.poll(() => node.getByTestId('level-column').count()).toBe(2);
		await expect.poll(() => texts(page, 'level-current')).toEqual(['0.0', '-20.0']);
		await node.getByRole('button', { name: 'Clip L (click to reset)' }).waitFor();
		expect(await node.getByRole('button', { name: 'Clip L (click to reset)' }).evaluate((b) => b.classList.contains('lit'))).toBe(true);
		expect(await node.getByRole('button', { name: 'Clip R (click to reset)' }).evaluate((b) => b.classList.contains('lit'))).toBe(false);

		await emit(page, 'audio://meter', { nodeId: 'lm', peaks: [0, 0], rms: [0, 0] });
		await page.clock.runFor(1000);
		// One second of 20 dB/s, give or take the frame the event landed in.
		const fallen = (await texts(page, 'level-current')).map(Number);
		expect(fallen[0]).toBeCloseTo(-20, 0);
		expect(fallen[1]).toBeCloseTo(-40, 0);
		expect(await texts(page, 'level-highest')).toEqual(['0.0', '-20.0']);
		expect(await node.locator('.hold').count()).toBe(2);
		await page.screenshot({ path: screenshotPath('panel-level-meter') });

		await node.click({ button: 'right', position: { x: 20, y: 10 } });
		await page.getByRole('menuitem', { name: 'Reset peaks' }).click();
		await expect.poll(() => texts(page, 'level-highest')).toEqual(['\u2212\u221e', '\u2212\u221e']);
		expect(await node.locator('.clip.lit').count()).toBe(0);
		expect(await node.locator('.hold').count()).toBe(0);
		await page.clock.runFor(3000);
		await expect.poll(() => texts(page, 'level-current')).toEqual(['\u2212\u221e', '\u2212\u221e']);
		await page.context().close();
	});
});

describe('spectrum panel', () => {
	it('draws 80 bars from scope payloads, a full-scale sine near -6 dB, and stores the typed smoothing clamped', async () => {
		const record = storedPipeline('p', 'Spectrum', [{ id: 'sp', kind: 'spectrum', position: { x: 60, y: 40 }, data: { smoothing: 0 } }]);
		const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { stores: { 'pipelines.json': { 'pipeline:p': record } }, clock: true });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		const node = page.locator('.svelte-flow__node[data-id="sp"]');
		// The canvas answers a test's read with the bars it painted; its pixels show what it painted.
		const canvas = node.locator('canvas[aria-label="Spectrum"]');
		const drawn = () =>
			canvas.evaluate((element: HTMLCanvasElement) => {
				const detail: { heights?: number[] } = {};
				element.dispatchEvent(new CustomEvent('readbars', { detail }));
				const pixels = element.getContext('2d')!.getImageData(0, 0, element.width, element.height).data;
				return { heights: detail.heights ?? [], painted: pixels.some((value, i) => i % 4 === 3 && value > 0) };
			});
		expect(await drawn()).toEqual({ heights: [], painted: false });
		await page.getByText('20k').waitFor();
		const sine = Array.from({ length: 4096 }, (_, n) => Math.sin((2 * Math.PI * 256 * n) / 4096));
		await emit(page, 'audio://scope', { nodeId: 'sp', channels: 1, data: [sine], sampleRate: 48000 });
		await page.clock.runFor(50);
		await expect.poll(async () => (await drawn()).heights.length).toBe(80);
		// The tallest bar stands at -6 dB: 90 of 96 dB of the plot's height above the floor, and the canvas holds it
		// as tall: down the pixel column through its middle, the painted cover over the cover of the bar's body (the
		// column may lie partly beside the bar), in CSS pixels.
		const { top, bottom, tallest, paintedTallest } = await canvas.evaluate((element: HTMLCanvasElement) => {
			const detail: { heights?: number[] } = {};
			element.dispatchEvent(new CustomEvent('readbars', { detail }));
			const heights = detail.heights!;
			const bar = heights.indexOf(Math.max(...heights));
			const middle = 28 + (bar + 0.5) * ((element.clientWidth - 40) / 80) - 0.5;
			const pixels = element.getContext('2d')!.getImageData(Math.floor(middle * (element.width / element.clientWidth)), 0, 1, element.height).data;
			let cover = 0;
			let body = 0;
			for (let y = 0; y < element.height; y++) {
				cover += pixels[4 * y + 3];
				body = Math.max(body, pixels[4 * y + 3]);
			}
			const painted = body > 0 ? cover / body / (element.height / element.clientHeight) : 0;
			return { top: 9, bottom: element.clientHeight - 12, tallest: heights[bar], paintedTallest: painted };
		});
		expect(tallest / (bottom - top)).toBeCloseTo(90 / 96, 2);
		expect(Math.abs(paintedTallest - tallest)).toBeLessThan(1);
		const percent = node.getByRole('spinbutton', { name: 'Smoothing percent' });
		await percent.fill('150');
		await percent.press('Enter');
		await expect.poll(() =>
			page.evaluate(
				() =>
					((window as unknown as { __tesselTest: { editor(o: string): { nodes: { data: { smoothing: number } }[] } } }).__tesselTest.editor('getSnapshot')).nodes[0].data.smoothing
			)
		).toBe(1);
		await page.screenshot({ path: screenshotPath('panel-spectrum') });
		await page.context().close();
	});

	// A canvas given a width or height again gets a new backing store (and a cleared one) even at the same size, and
	// a second context lookup is a call the frame need not make: the panel's frames paint into what the first
	// payload set up, from then on until the size or the zoom changes.
	it('paints each payload into the same canvas without sizing it or asking for its context again', async () => {
		const record = storedPipeline('p', 'Spectrum', [{ id: 'sp', kind: 'spectrum', position: { x: 60, y: 40 }, data: { smoothing: 0 } }]);
		const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { stores: { 'pipelines.json': { 'pipeline:p': record } }, clock: true });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		await page.getByText('20k').waitFor();
		const canvas = page.locator('.svelte-flow__node[data-id="sp"] canvas[aria-label="Spectrum"]');
		const sine = (gain: number) => Array.from({ length: 4096 }, (_, n) => gain * Math.sin((2 * Math.PI * 256 * n) / 4096));
		const tallest = () =>
			canvas.evaluate((element: HTMLCanvasElement) => {
				const detail: { heights?: number[] } = {};
				element.dispatchEvent(new CustomEvent('readbars', { detail }));
				return Math.max(0, ...(detail.heights ?? []));
			});
		await emit(page, 'audio://scope', { nodeId: 'sp', channels: 1, data: [sine(1)], sampleRate: 48000 });
		await page.clock.runFor(50);
		await expect.poll(tallest).toBeGreaterThan(0);
		// From here on every width or height given to a canvas and every context asked for is counted.
		await canvas.evaluate((element: HTMLCanvasElement) => {
			const counts = { sized: 0, contexts: 0 };
			(window as unknown as { __canvasCounts: typeof counts }).__canvasCounts = counts;
			for (const key of ['width', 'height'] as const) {
				const own = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, key)!;
				Object.defineProperty(HTMLCanvasElement.prototype, key, {
					...own,
					set(value: number) {
						counts.sized += 1;
						own.set!.call(this, value);
					}
				});
			}
			const getContext = HTMLCanvasElement.prototype.getContext;
			HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, ...args: Parameters<typeof getContext>) {
				counts.contexts += 1;
				return getContext.apply(this, args);
			} as typeof getContext;
			element.dataset.first = 'yes';
		});
		const heights: number[] = [];
		for (let pass = 0; pass < 30; pass++) {
			await emit(page, 'audio://scope', { nodeId: 'sp', channels: 1, data: [sine(pass % 2 ? 1 : 0.1)], sampleRate: 48000 });
			await page.clock.runFor(33);
			heights.push(await tallest());
		}
		// Every frame painted its payload (a loud and a quiet one in turn), into the canvas that was there.
		expect(heights.every((height, i) => i === 0 || height !== heights[i - 1])).toBe(true);
		expect(await canvas.evaluate((element: HTMLCanvasElement) => element.dataset.first)).toBe('yes');
		expect(await page.evaluate(() => (window as unknown as { __canvasCounts: { sized: number; contexts: number } }).__canvasCounts)).toEqual({ sized: 0, contexts: 0 });
		await page.context().close();
	});
});

describe('loudness panel', () => {
	type Doc = { nodes: { id: string; data: Record<string, unknown> }[] };
	const snapshotData = async (page: Page, id: string) =>
		(
			(await page.evaluate(() => (window as unknown as { __tesselTest: { editor(o: string): unknown } }).__tesselTest.editor('getSnapshot'))) as Doc
		).nodes.find((n) => n.id === id)!.data;
	const tile = (node: ReturnType<Page['locator']>, label: string) => node.locator(`.tile[data-label="${label}"] .tile-value`).textContent();
	const lufs = (fields: Record<string, unknown>) => ({
		nodeId: 'lu',
		momentary: -21,
		shortterm: -22,
		integrated: -22.6,
		tpL: -4,
		tpR: -0.5,
		lra: 3.1,
		rms: -20,
		noiseFloor: -65,
		samplePeak: -3,
		dcOffset: 0.001,
		correlation: 0.5,
		clips: 2,
		...fields
	});
	async function choose(page: Page, node: ReturnType<Page['locator']>, label: string) {
		await node.locator('.profile button[aria-haspopup="listbox"]').click();
		await chooseListOption(page, label);
	}

	it('starts free and idle, stores the chosen profile, draws its target or band, and checks the readings', async () => {
		const record = storedPipeline('p', 'Loudness', [{ id: 'lu', kind: 'lufsMeter', position: { x: 60, y: 40 }, data: { target: -14 } }]);
		const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { stores: { 'pipelines.json': { 'pipeline:p': record } } });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		const node = page.locator('.svelte-flow__node[data-id="lu"]');
		await node.getByText('No target').waitFor();
		expect(await node.locator('.profile .closed .text').textContent()).toBe('Free');
		expect(await node.getByTestId('loudness-target').count()).toBe(0);
		expect(await node.getByTestId('loudness-band').count()).toBe(0);
		expect(await node.getByTestId('loudness-checks').count()).toBe(0);
		expect((await node.getByTestId('loudness-deviation').textContent())!.trim()).toBe('');
		expect((await node.locator('.tile-value').allTextContents()).map((t) => t.trim())).toEqual(['\u2212\u221e', '0.0', '\u2014', '\u2014', '\u2212\u221e', '\u2212\u221e', '1.00', '0']);

		await choose(page, node, 'ACX');
		await expect.poll(() => snapshotData(page, 'lu')).toEqual({ profile: 'acx', target: null });
		expect(await node.getByTestId('loudness-target').count()).toBe(0);
		const band = await node.getByTestId('loudness-band').evaluate((b) => [parseFloat(b.style.bottom), parseFloat(b.style.height)]);
		expect(band[0]).toBeCloseTo(71.25, 6);
		expect(band[1]).toBeCloseTo(6.25, 6);
		expect(await node.locator('.check-label').allTextContents()).toEqual(['RMS', 'True Peak', 'Noise Floor']);
		expect(await node.locator('.dot').evaluateAll((dots) => dots.map((d) => d.getAttribute('data-tone')))).toEqual(['neutral-400', 'neutral-400', 'neutral-400']);

		await choose(page, node, 'EBU R128');
		await expect.poll(() => snapshotData(page, 'lu')).toEqual({ profile: 'ebu', target: -23 });
		expect(await node.getByTestId('loudness-target').evaluate((t) => parseFloat(t.style.bottom))).toBeCloseTo(42.5, 6);
		expect(await node.getByTestId('loudness-band').count()).toBe(0);
		expect(await node.locator('.check-label').allTextContents()).toEqual(['Integrated', 'True Peak']);
		expect(await node.locator('.wanted').allTextContents()).toEqual(['-23 \u00b11', '\u2264 -1']);

		await emit(page, 'audio://lufs', lufs({}));
		await emit(page, 'audio://lufs', { ...lufs({ integrated: -40, tpL: 0, tpR: 0 }), nodeId: 'other' });
		await expect.poll(() => node.getByTestId('loudness-deviation').textContent()).toContain('+0.4 LU');
		expect(await node.getByTestId('loudness-deviation').evaluate((d) => getComputedStyle(d).color)).toBe('rgb(22, 163, 74)');
		expect((await node.locator('.tile-value').allTextContents()).map((t) => t.trim())).toEqual(['-0.5', '3.1', '22.1', '21.5', '-3.0', '-60.0', '0.50', '2']);
		expect(await node.locator('.dot').evaluateAll((dots) => dots.map((d) => d.getAttribute('data-tone')))).toEqual(['green-500', 'red-500']);
		expect(await node.locator('.hold').count()).toBe(3);
		await page.screenshot({ path: screenshotPath('panel-loudness') });

		await emit(page, 'audio://lufs', lufs({ integrated: -25 }));
		await expect.poll(() => node.getByTestId('loudness-deviation').textContent()).toContain('-2.0 LU');
		await node.locator('button.reset').click();
		await expect.poll(() => tile(node, 'True Peak')).toBe('\u2212\u221e');
		expect(await node.locator('.hold').count()).toBe(0);
		await emit(page, 'audio://lufs', lufs({ tpL: -9, tpR: -8 }));
		await expect.poll(() => tile(node, 'True Peak')).toBe('-8.0');
		await page.context().close();
	});
});

describe('waveform panel', () => {
	const segsStored = (page: Page) =>
		page.evaluate(
			() => (window as unknown as { __tesselTest: { editor(o: string): { nodes: { data: { segs: number } }[] } } }).__tesselTest.editor('getSnapshot').nodes[0].data.segs
		);
	const viewWidth = (node: ReturnType<Page['locator']>) => node.locator('svg[aria-label="Waveform"]').evaluate((svg) => Number(svg.getAttribute('viewBox')!.split(' ')[2]));
	// The largest x a lane's path reaches: the newest column.
	const pathEnd = (node: ReturnType<Page['locator']>, lane: number) =>
		node.locator(`path[data-lane="${lane}"]`).evaluate((p) => Math.max(...[...p.getAttribute('d')!.matchAll(/[ML](\d+) /g)].map((m) => Number(m[1]))));
	const block = (value: number) => Array.from({ length: 1024 }, (_, i) => (i % 2 ? -value : value));

	it('draws lanes from scope payloads, zooms within 1..16 storing segs, and follows a resize', async () => {
		const record = storedPipeline('p', 'Waveform', [{ id: 'wf', kind: 'waveform', position: { x: 60, y: 40 }, data: { segs: 15 } }]);
		const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { stores: { 'pipelines.json': { 'pipeline:p': record } }, clock: true });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		const node = page.locator('.svelte-flow__node[data-id="wf"]');
		await page.clock.runFor(100);
		expect(await node.getByTestId('waveform-lane').allTextContents()).toEqual(['ch1']);
		expect(await node.getByTestId('waveform-segs').textContent()).toBe('15');

		await emit(page, 'audio://scope', { nodeId: 'wf', channels: 1, data: [block(0.5)], sampleRate: 48000 });
		await emit(page, 'audio://scope', { nodeId: 'wf', channels: 2, data: [block(0.25), block(2)], sampleRate: 48000 });
		await emit(page, 'audio://scope', { nodeId: 'other', channels: 3, data: [block(1), block(1), block(1)], sampleRate: 48000 });
		await page.clock.runFor(100);
		await expect.poll(() => node.getByTestId('waveform-lane').allTextContents()).toEqual(['L', 'R']);
		// The right lane's block is clipped at 1.0, which two lanes draw at H / 2 - min(10, H / 4) px (16.25 px on 105 px).
		const laneHeight = (await node.locator('svg[aria-label="Waveform"]').evaluate((svg) => Number(svg.getAttribute('viewBox')!.split(' ')[3]))) / 2;
		const scale = Math.max(4, laneHeight / 2 - Math.min(10, laneHeight / 4));
		expect(await node.locator('path[data-lane="1"]').getAttribute('d')).toContain(`${(-scale).toFixed(1)}L`);
		const width = await viewWidth(node);
		expect(await pathEnd(node, 0)).toBe(width - 30 - 1);
		const swell = (n: number, gain: number) => Array.from({ length: 1024 }, (_, i) => gain * Math.sin((i + n * 1024) / 40) * Math.sin(((i + n * 1024) * Math.PI) / 16384));
		for (let n = 0; n < 16; n++) await emit(page, 'audio://scope', { nodeId: 'wf', channels: 2, data: [swell(n, 0.9), swell(n, 0.5)], sampleRate: 48000 });
		await page.clock.runFor(50);
		await page.screenshot({ path: screenshotPath('panel-waveform') });

		const zoomOut = node.getByRole('button', { name: 'Zoom out' });
		await zoomOut.click();
		await zoomOut.click();
		await expect.poll(() => segsStored(page)).toBe(16);
		expect(await node.getByTestId('waveform-segs').textContent()).toBe('16');
		for (let i = 0; i < 17; i++) await node.getByRole('button', { name: 'Zoom in' }).click();
		await expect.poll(() => segsStored(page)).toBe(1);
		expect(await node.getByTestId('waveform-segs').textContent()).toBe('1');

		await node.click({ position: { x: 30, y: 10 } });
		const handle = node.locator('.svelte-flow__resize-control.handle.bottom.right');
		await handle.waitFor();
		const box = (await handle.boundingBox())!;
		await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
		await page.mouse.down();
		await page.mouse.move(box.x + 200, box.y + 80, { steps: 5 });
		await page.mouse.up();
		await page.clock.runFor(200);
		await expect.poll(() => viewWidth(node)).toBeGreaterThan(width + 100);
		// Rebuilt from the history at the new width: the newest block still ends at the right edge.
		await expect.poll(async () => (await pathEnd(node, 1)) - ((await viewWidth(node)) - 30 - 1)).toBe(0);
		await page.context().close();
	});
});

describe('gain-reduction meter', () => {
	it('rises at once, releases 12 dB in about 0.67 s of frames, and colours the fill by the reduction', async () => {
		const record = storedPipeline('p', 'Reduction', [{ id: 'lim', kind: 'limiter', position: { x: 60, y: 40 }, data: {} }]);
		const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { stores: { 'pipelines.json': { 'pipeline:p': record } }, clock: true });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		const meter = page.locator('.svelte-flow__node[data-id="lim"]').getByTestId('gain-reduction');
		const readout = async () => (await meter.locator('.readout').textContent())!.trim();
		const fill = () => meter.locator('.fill').evaluate((f) => ({ width: parseFloat((f as HTMLElement).style.width), color: (f as HTMLElement).style.background }));
		expect(await readout()).toBe('0');

		await emit(page, 'audio://gr', { nodeId: 'lim', grLin: 10 ** (-12 / 20) });
		await emit(page, 'audio://gr', { nodeId: 'other', grLin: 0 });
		await page.clock.runFor(50);
		await expect.poll(readout).toBe('-12.0');
		expect(await fill()).toEqual({ width: 60, color: 'rgb(239, 68, 68)' });

		await emit(page, 'audio://gr', { nodeId: 'lim', grLin: 1 });
		await page.clock.runFor(333);
		// Half-way down at 18 dB/s, give or take the frame the event landed in.
		expect(Number(await readout())).toBeCloseTo(-6, 0);
		await page.clock.runFor(250);
		expect(await fill()).toMatchObject({ color: 'rgb(34, 197, 94)' });
		await page.clock.runFor(150);
		await expect.poll(readout).toBe('0');
		expect((await fill()).width).toBe(0);
		await page.context().close();
	});
});

describe('hover read-outs of the level bars', () => {
	// The label's box lies inside every box that clips it: nothing of the text is cut away.
	const wholeLabel = (page: Page) =>
		page.locator('.hover-label').evaluate((label) => {
			const box = label.getBoundingClientRect();
			for (let up = label.parentElement; up; up = up.parentElement) {
				const style = getComputedStyle(up);
				if (style.overflowX === 'visible' && style.overflowY === 'visible' && style.clipPath === 'none') continue;
				const clip = up.getBoundingClientRect();
				if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5 || box.top < clip.top - 0.5 || box.bottom > clip.bottom + 0.5) return false;
			}
			return box.width > 0 && box.height > 0;
		});

	async function hover(page: Page, bar: ReturnType<Page['locator']>, fromTop: number) {
		const box = (await bar.boundingBox())!;
		await page.mouse.move(box.x + box.width / 2, box.y + fromTop);
		await page.locator('.hover-label').waitFor();
	}

	it('shows the whole value under the pointer, also near the top of a bar, on the level meter and the loudness bars', async () => {
		const record = storedPipeline('p', 'Bars', [
			{ id: 'lm', kind: 'levelMeter', position: { x: 40, y: 40 }, data: {} },
			{ id: 'lu', kind: 'lufsMeter', position: { x: 320, y: 40 }, data: {} }
		]);
		const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { stores: { 'pipelines.json': { 'pipeline:p': record } } });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		const momentary = page.locator('.svelte-flow__node[data-id="lu"]').getByTestId('lufs-group').locator('.level-bar').first();
		const level = page.locator('.svelte-flow__node[data-id="lm"]').locator('.level-bar').first();
		await momentary.waitFor();

		// A quarter up the LUFS scale (-40 to 0) reads -30.0.
		const height = (await momentary.boundingBox())!.height;
		await hover(page, momentary, height * 0.75);
		expect(await page.locator('.hover-label').textContent()).toBe('-30.0');
		expect(await wholeLabel(page)).toBe(true);
		await hover(page, momentary, 4);
		expect(await page.locator('.hover-label').evaluate((label) => label.classList.contains('below'))).toBe(true);
		expect(await wholeLabel(page)).toBe(true);

		for (const fromTop of [4, (await level.boundingBox())!.height / 2]) {
			await hover(page, level, fromTop);
			expect(await wholeLabel(page)).toBe(true);
		}
		await page.screenshot({ path: screenshotPath('hover-read-out') });
		await page.context().close();
	});
});

describe('shown panels', () => {
	/** The editor on `nodes`, and the last list of shown nodes the page gave the core. */
	async function openPanels(nodes: unknown[]) {
		const record = storedPipeline('p', 'Shown', nodes);
		const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { stores: { 'pipelines.json': { 'pipeline:p': record } } });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		return { page, lastReport: async () => (await fakeCalls(page, 'show_meter_nodes')).at(-1)?.args };
	}

	it('tell the core which nodes they draw as they appear and go, and none once the editor closes', async () => {
		const nodes = [
			{ id: 'lm', kind: 'levelMeter', position: { x: 60, y: 40 }, data: {} },
			{ id: 'sp', kind: 'spectrum', position: { x: 360, y: 40 }, data: {} },
			{ id: 'comp', kind: 'compressor', position: { x: 60, y: 320 }, data: {} },
			{ id: 'g', kind: 'gain', position: { x: 360, y: 320 }, data: {} }
		];
		const { page, lastReport } = await openPanels(nodes);
		await expect.poll(lastReport).toEqual({ nodeIds: ['comp', 'lm', 'sp'], everyNode: false });

		await page.locator('.svelte-flow__node[data-id="sp"]').click({ button: 'right', position: { x: 20, y: 10 } });
		await page.getByRole('menuitem', { name: 'Delete' }).click();
		await expect.poll(lastReport).toEqual({ nodeIds: ['comp', 'lm'], everyNode: false });

		await page.locator('a.back').click();
		await page.getByRole('region', { name: 'Flow editor' }).waitFor({ state: 'detached' });
		await expect.poll(lastReport).toEqual({ nodeIds: [], everyNode: false });
		const reports = (await fakeCalls(page, 'show_meter_nodes')).map((c) => JSON.stringify(c.args));
		// Each report differs from the one before it.
		expect(reports.filter((r, i) => r === reports[i - 1])).toEqual([]);
		await page.context().close();
	});

	it('leave out the nodes zoomed out of the view, and take them back when they return', async () => {
		// "lm" in the middle of the canvas, the others at its corners.
		const nodes = [
			{ id: 'sp', kind: 'spectrum', position: { x: 0, y: 0 }, data: {} },
			{ id: 'comp', kind: 'compressor', position: { x: 1200, y: 0 }, data: {} },
			{ id: 'lm', kind: 'levelMeter', position: { x: 600, y: 300 }, data: {} },
			{ id: 'wave', kind: 'waveform', position: { x: 0, y: 700 }, data: {} }
		];
		const { page, lastReport } = await openPanels(nodes);
		await fitWholeGraph(page);
		await expect.poll(lastReport).toEqual({ nodeIds: ['comp', 'lm', 'sp', 'wave'], everyNode: false });
		const controls = page.getByTestId('svelte-flow__controls');
		for (let i = 0; i < 6; i += 1) await controls.getByRole('button', { name: 'Zoom In' }).click();
		await expect.poll(lastReport).toEqual({ nodeIds: ['lm'], everyNode: false });
		await page.screenshot({ path: screenshotPath('panels-zoomed-in') });
		await controls.getByRole('button', { name: 'Fit View' }).click();
		await expect.poll(lastReport).toEqual({ nodeIds: ['comp', 'lm', 'sp', 'wave'], everyNode: false });
		await page.context().close();
	});
});
