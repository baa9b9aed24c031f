// The effect panels on the in-page fake core: the change rule (a typed value clamped and sent alone, the
// look-ahead kept without sending, bypass), channel balance linking, read-outs, presets (applied as one
// update, saved to presets.json without the bypass state, names refused by case), the EQ's faders and
// presets, and the meters fed by "audio://gr".
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { chooseListOption, pressListButton, emit, fakeCalls, openPage, savedFile, screenshotPath, storedPipeline, usePageRun } from '../support/pages';
import { defaultNodeData } from '../../src/lib/nodes/nodeDataDefaults';

const run = usePageRun();

interface Doc {
	nodes: { id: string; data: Record<string, unknown> }[];
}

/** Opens an editor on one pipeline holding the given nodes (kind's defaults laid under `data`), side by side. */
async function openWith(nodes: { id: string; kind: string; data?: Record<string, unknown> }[], presets: Record<string, unknown> = {}): Promise<Page> {
	const placed = nodes.map((n, i) => ({ id: n.id, kind: n.kind, position: { x: 40 + i * 320, y: 40 }, data: { ...defaultNodeData(n.kind), ...n.data } }));
	const record = storedPipeline('p', 'Effects', placed);
	const page = await openPage(run.browser, run.server.origin, '/pipelines/p', {
		stores: { 'pipelines.json': { 'pipeline:p': record }, 'presets.json': presets }
	});
	await page.getByRole('region', { name: 'Flow editor' }).waitFor();
	return page;
}

const node = (page: Page, id: string): Locator => page.locator(`.svelte-flow__node[data-id="${id}"]`);

const nodeData = async (page: Page, id: string) =>
	(
		(await page.evaluate(() =>
			(window as unknown as { __tesselTest: { editor(o: string): unknown } }).__tesselTest.editor('getSnapshot')
		)) as Doc
	).nodes.find((n) => n.id === id)!.data;

const updates = async (page: Page) => (await fakeCalls(page, 'update_effect')).map((c) => c.args);

async function typeInto(field: Locator, text: string) {
	await field.click();
	await field.fill(text);
	await field.press('Enter');
}

async function choosePreset(page: Page, id: string, name: string) {
	await node(page, id).getByRole('button', { name: '— Preset —' }).click();
	await chooseListOption(page, name);
}

describe('effect panels', () => {
	it('keeps the old value on Escape and on an empty field, and reads a decimal comma and the typographic minus', async () => {
		const page = await openWith([{ id: 'comp', kind: 'compressor' }, { id: 'eq', kind: 'eq' }]);
		const threshold = node(page, 'comp').getByRole('textbox', { name: 'Threshold value' });
		await threshold.click();
		await threshold.fill('-30');
		await threshold.press('Escape');
		expect(await threshold.inputValue()).toBe('-18.0 dB');
		await typeInto(threshold, '');
		expect(await threshold.inputValue()).toBe('-18.0 dB');
		expect(await nodeData(page, 'comp')).toMatchObject({ thresholdDb: -18 });
		expect(await updates(page)).toEqual([]);

		await typeInto(threshold, '-18,5');
		await expect.poll(() => updates(page)).toEqual([{ nodeId: 'comp', data: { thresholdDb: -18.5 } }]);
		await typeInto(threshold, '−12');
		await expect.poll(async () => (await updates(page)).at(-1)).toEqual({ nodeId: 'comp', data: { thresholdDb: -12 } });
		expect(await threshold.inputValue()).toBe('-12.0 dB');

		// The EQ's band fields follow the same rules.
		const band = node(page, 'eq').getByRole('textbox', { name: '32 Hz gain' });
		await band.click();
		await band.fill('-6');
		await band.press('Escape');
		await typeInto(band, '');
		expect(((await nodeData(page, 'eq')).gainsDb as number[])[0]).toBe(0);
		await typeInto(band, '−4,5');
		await expect.poll(async () => ((await nodeData(page, 'eq')).gainsDb as number[])[0]).toBe(-4.5);
		await page.screenshot({ path: screenshotPath('effects-number-fields') });
		await page.context().close();
	});

	it('sends a typed value clamped and alone, keeps the look-ahead without sending, and bypasses', async () => {
		const page = await openWith([
			{ id: 'comp', kind: 'compressor' },
			{ id: 'lim', kind: 'limiter' }
		]);
		await typeInto(node(page, 'comp').getByRole('textbox', { name: 'Attack value' }), '500');
		await expect.poll(() => updates(page)).toEqual([{ nodeId: 'comp', data: { attackMs: 100 } }]);
		expect(await node(page, 'comp').getByRole('textbox', { name: 'Attack value' }).inputValue()).toBe('100.0 ms');
		expect(await node(page, 'comp').getByRole('textbox', { name: 'Ratio value' }).inputValue()).toBe('3.0:1');

		await node(page, 'lim').getByRole('slider', { name: 'Lookahead' }).press('End');
		await expect.poll(async () => (await nodeData(page, 'lim')).lookaheadMs).toBe(20);
		await node(page, 'lim').getByText('Lookahead change rebuilds the pipeline.').waitFor();

		await node(page, 'comp').getByRole('button', { name: 'ON' }).click();
		await node(page, 'comp').getByRole('button', { name: 'BYP' }).waitFor();
		// Dimmed, the controls still send.
		await node(page, 'comp').getByRole('slider', { name: 'Ratio' }).press('ArrowRight');
		await expect.poll(() => updates(page)).toEqual([
			{ nodeId: 'comp', data: { attackMs: 100 } },
			{ nodeId: 'comp', data: { bypassed: true } },
			{ nodeId: 'comp', data: { ratio: expect.closeTo(3.1, 9) } }
		]);
		await page.screenshot({ path: screenshotPath('panel-compressor-limiter') });
		await page.context().close();
	});

	it('links the balance inversely in one update and reads out the effects the way their tables say', async () => {
		const page = await openWith([
			{ id: 'bal', kind: 'channelBalance' },
			{ id: 'ns', kind: 'noiseSuppressor', data: { postFilterBeta: undefined } },
			{ id: 'de', kind: 'deEsser' }
		]);
		const balance = node(page, 'bal');
		await balance.getByRole('switch', { name: 'Link inverse' }).click();
		await typeInto(balance.getByRole('textbox', { name: 'Left value' }), '3');
		await expect.poll(() => updates(page)).toEqual([{ nodeId: 'bal', data: { leftGainDb: 3, rightGainDb: -3 } }]);
		await expect.poll(() => balance.getByTestId('balance-readout').textContent()).toBe('6.0 dB L');
		await balance.getByRole('button', { name: 'Center' }).click();
		await expect.poll(() => balance.getByTestId('balance-readout').textContent()).toBe('Center');

		const ns = node(page, 'ns');
		expect(await ns.getByRole('textbox', { name: 'Attenuation value' }).inputValue()).toBe('full');
		expect(await ns.getByRole('textbox', { name: 'Post-filter value' }).inputValue()).toBe('off');
		expect(await node(page, 'de').getByRole('textbox', { name: 'Frequency value' }).inputValue()).toBe('6.5 kHz');
		expect((await nodeData(page, 'ns')).postFilterBeta).toBeUndefined();
		expect((await updates(page)).filter((u) => u.nodeId === 'ns')).toEqual([]);
		await page.screenshot({ path: screenshotPath('panel-balance-suppressor-deesser') });
		await page.context().close();
	});

	it('applies a preset as one update of exactly its fields, saves the node without bypass, refuses a taken name', async () => {
		const mine = { id: 'u1', kind: 'limiter', name: 'Mine', data: { ceilingDb: -2, lookaheadMs: 5, releaseMs: 60 }, createdAt: 5, version: 1 };
		const page = await openWith([{ id: 'lim', kind: 'limiter', data: { bypassed: true } }], { 'preset:u1': mine, 'preset:old': { ...mine, id: 'old', name: 'Old' , version: undefined } });
		await choosePreset(page, 'lim', 'Loud / Club');
		await expect.poll(() => updates(page)).toEqual([{ nodeId: 'lim', data: { ceilingDb: -0.3, lookaheadMs: 1, releaseMs: 50 } }]);
		await node(page, 'lim').getByRole('button', { name: 'Loud / Club' }).waitFor();
		expect((await nodeData(page, 'lim')).bypassed).toBe(true);

		// Moving a slider away from the preset clears the shown preset.
		await node(page, 'lim').getByRole('slider', { name: 'Release' }).press('ArrowRight');
		await node(page, 'lim').getByRole('button', { name: '— Preset —' }).click();
		expect(await page.getByRole('option', { name: 'Old', exact: false }).count()).toBe(0);
		await page.getByRole('option', { name: 'Mine *' }).waitFor();
		await pressListButton(page, 'Save current settings');
		const field = page.getByRole('textbox', { name: 'Preset name' });
		await field.fill('  mINE ');
		await page.getByText('A preset with this name already exists.').waitFor();
		expect(await page.getByRole('button', { name: 'Save', exact: true }).isDisabled()).toBe(true);
		await field.fill('Loud / Club');
		await page.getByText('Available in every pipeline.').waitFor();
		await page.screenshot({ path: screenshotPath('panel-save-preset') });
		await field.fill(' Podcast guard ');
		await field.press('Enter');
		await node(page, 'lim').getByRole('button', { name: 'Podcast guard *' }).waitFor();
		const file = (await savedFile(page, 'presets.json')) ?? {};
		const saved = Object.entries(file).find(([key, value]) => key.startsWith('preset:') && (value as { name: string }).name === 'Podcast guard');
		expect(saved?.[1]).toMatchObject({ kind: 'limiter', version: 1, data: { ceilingDb: -0.3, lookaheadMs: 1, releaseMs: 55 } });
		expect((saved?.[1] as { data: object }).data).not.toHaveProperty('bypassed');
		expect(saved?.[0]).toBe(`preset:${(saved?.[1] as { id: string }).id}`);

		// The shown user preset can be deleted; the menu then shows the built-in one no more than before.
		await node(page, 'lim').getByRole('button', { name: 'Podcast guard *' }).click();
		await pressListButton(page, 'Delete this preset');
		await node(page, 'lim').getByRole('button', { name: '— Preset —' }).waitFor();
		await expect.poll(async () => Object.keys((await savedFile(page, 'presets.json')) ?? {}).filter((k) => k.startsWith('preset:')).length).toBe(2);
		await page.context().close();
	});

	it('sets EQ bands from the fader, the field and the wheel, sending the whole list, and applies a preset list', async () => {
		const page = await openWith([{ id: 'eq', kind: 'eq' }]);
		const eq = node(page, 'eq');
		const fader = eq.getByRole('slider', { name: '1000 Hz' });
		const box = (await fader.boundingBox())!;
		await page.mouse.move(box.x + box.width / 2, box.y + box.height * 0.25);
		await page.mouse.down();
		await expect.poll(() => eq.getByRole('textbox', { name: '1000 Hz gain' }).inputValue()).toBe('+9.0');
		await page.mouse.move(box.x + box.width / 2, box.y - 200);
		await page.mouse.up();
		await expect.poll(() => eq.getByRole('textbox', { name: '1000 Hz gain' }).inputValue()).toBe('+18.0');
		const sent = await updates(page);
		expect(sent[0]).toEqual({ nodeId: 'eq', data: { gainsDb: [0, 0, 0, 0, 0, 9, 0, 0, 0, 0] } });
		expect(sent.at(-1)).toEqual({ nodeId: 'eq', data: { gainsDb: [0, 0, 0, 0, 0, 18, 0, 0, 0, 0] } });

		const field = eq.getByRole('textbox', { name: '32 Hz gain' });
		await typeInto(field, '30');
		await expect.poll(() => field.inputValue()).toBe('+18.0');
		await typeInto(field, 'abc');
		await expect.poll(() => field.inputValue()).toBe('+18.0');
		// An emptied field keeps the band where it was.
		await typeInto(field, '');
		await expect.poll(() => field.inputValue()).toBe('+18.0');

		const band = eq.getByRole('slider', { name: '64 Hz' });
		const bandBox = (await band.boundingBox())!;
		await page.mouse.move(bandBox.x + bandBox.width / 2, bandBox.y + bandBox.height / 2);
		await page.keyboard.down('Shift');
		await page.mouse.wheel(0, -100);
		await page.keyboard.up('Shift');
		await expect.poll(async () => ((await nodeData(page, 'eq')).gainsDb as number[])[1]).toBeCloseTo(0.1, 9);

		const before = (await updates(page)).length;
		await choosePreset(page, 'eq', 'Telephone / Lo-Fi FX');
		await expect.poll(async () => (await updates(page)).slice(before)).toEqual([
			{ nodeId: 'eq', data: { gainsDb: [-18, -18, -12, 0, 3, 3, 2, 0, -18, -18] } }
		]);
		await eq.getByRole('button', { name: 'Telephone / Lo-Fi FX' }).waitFor();
		await page.screenshot({ path: screenshotPath('panel-eq') });
		await page.context().close();
	});

	it('lights the gate lamps and fills the reduction meters from "audio://gr" of their own node', async () => {
		const page = await openWith([
			{ id: 'gate', kind: 'noiseGate' },
			{ id: 'comp', kind: 'compressor' },
			{ id: 'sat', kind: 'saturator' }
		]);
		const lit = () => node(page, 'gate').locator('.lamp.lit').evaluate((lamp) => [...lamp.classList].find((c) => c !== 'lamp' && c !== 'lit'));
		expect(await lit()).toBe('open');
		await emit(page, 'audio://gr', { nodeId: 'gate', grLin: 0.5 });
		await expect.poll(lit).toBe('hold');
		await emit(page, 'audio://gr', { nodeId: 'comp', grLin: 0.1 });
		await emit(page, 'audio://gr', { nodeId: 'gate', grLin: 0.1 });
		await expect.poll(lit).toBe('closed');
		await expect.poll(() => node(page, 'comp').getByTestId('gain-reduction').locator('.readout').textContent()).toBe('-20.0');
		await node(page, 'sat').getByRole('img', { name: 'Transfer curve preview' }).waitFor();
		await page.screenshot({ path: screenshotPath('panel-gate-compressor-saturator') });
		await page.context().close();
	});
});
