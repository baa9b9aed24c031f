// The monitor panels on the in-page fake core with the page clock driving animation frames: the level meter
// from synthetic "audio://meter" events (columns per channel, read-outs, clip latch, hold and fall, reset).
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { emit, openPage, screenshotPath, storedPipeline, usePageRun } from '../support/pages';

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
		expect(await node.locator('[data-bar]').count()).toBe(0);
		await page.getByText('20k').waitFor();
		const sine = Array.from({ length: 4096 }, (_, n) => Math.sin((2 * Math.PI * 256 * n) / 4096));
		await emit(page, 'audio://scope', { nodeId: 'sp', channels: 1, data: [sine], sampleRate: 48000 });
		await page.clock.runFor(50);
		await expect.poll(() => node.locator('[data-bar]').count()).toBe(80);
		// The tallest bar stands at -6 dB: 90 of 96 dB of the plot's height above the floor.
		const { top, bottom, tallest } = await node.locator('svg[aria-label="Spectrum"]').evaluate((svg) => {
			const heights = [...svg.querySelectorAll('[data-bar]')].map((r) => Number(r.getAttribute('height')));
			const height = Number(svg.getAttribute('viewBox')!.split(' ')[3]);
			return { top: 9, bottom: height - 12, tallest: Math.max(...heights) };
		});
		expect(tallest / (bottom - top)).toBeCloseTo(90 / 96, 2);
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
});
