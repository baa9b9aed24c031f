// The plug-in and network node panels on the in-page fake core: the plug-in's scan, choice, load status and
// editor window with its state saves, the status and parameter polls on the page clock with their replies held
// and answered out of order (a reply overtaken by a newer one, or asked before a slider move, changes nothing;
// a list with the same ids changes values in place), and the LAN receiver's and sender's figures, ports,
// channel counts, codec options and binding.
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { chooseListOption, emit, fakeCalls, openPage, screenshotPath, storedPipeline, type PageScript, usePageRun } from '../support/pages';
import { defaultNodeData } from '../../src/lib/nodes/nodeDataDefaults';

const run = usePageRun();

interface Doc {
	nodes: { id: string; data: Record<string, unknown> }[];
}

type Placed = { id: string; kind: string; data?: Record<string, unknown> };

async function openWith(nodes: Placed[], edges: unknown[] = [], script: PageScript = {}): Promise<Page> {
	const placed = nodes.map((n, i) => ({ id: n.id, kind: n.kind, position: { x: 40 + i * 300, y: 40 }, data: { ...defaultNodeData(n.kind), ...n.data } }));
	const record = storedPipeline('p', 'Connected', placed, edges);
	const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { ...script, stores: { 'pipelines.json': { 'pipeline:p': record } } });
	await page.getByRole('region', { name: 'Flow editor' }).waitFor();
	// From here the page's time moves only when the test moves it.
	if (script.clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
	return page;
}

const node = (page: Page, id: string): Locator => page.locator(`.svelte-flow__node[data-id="${id}"]`);

const nodeData = async (page: Page, id: string) =>
	((await page.evaluate(() => (window as unknown as { __tesselTest: { editor(o: string): unknown } }).__tesselTest.editor('getSnapshot'))) as Doc).nodes.find(
		(n) => n.id === id
	)!.data;

const commands = async (page: Page, prefix: string) => (await fakeCalls(page)).filter((c) => c.command.startsWith(prefix)).map((c) => c.command);

/** A handler that holds each call until the test answers it, by call order, from `window.testState[key]`. */
const held = (key: string) => `() => new Promise((resolve) => (window.testState['${key}'] ??= []).push(resolve))`;
const heldCount = (page: Page, key: string) =>
	page.evaluate((k) => ((window as unknown as { testState: Record<string, unknown[]> }).testState[k] ?? []).length, key);
const answer = (page: Page, key: string, index: number, value: unknown) =>
	page.evaluate(
		([k, i, v]) => (window as unknown as { testState: Record<string, ((v: unknown) => void)[]> }).testState[k as string][i as number](v),
		[key, index, value] as const
	);
const setState = (page: Page, key: string, value: unknown) =>
	page.evaluate(([k, v]) => ((window as unknown as { testState: Record<string, unknown> }).testState[k as string] = v), [key, value] as const);

const FX = { uid: 'clap:/plugins/fx.clap#fx.gain', format: 'clap', path: '/plugins/fx.clap', pluginId: 'fx.gain', name: 'Gain FX', vendor: 'Tessel Tests', version: '1.0' };
const OTHER = { uid: 'vst3:/plugins/Other.vst3#0a1b', format: 'vst3', path: '/plugins/Other.vst3', pluginId: '0a1b', name: 'Other', vendor: '', version: '2' };
const LOADED = { path: FX.path, hasEditor: true };
const param = (id: number, name: string, value: number, extra: Record<string, unknown> = {}) => ({ id, name, value, min: 0, max: 2, default: 1, stepped: false, readOnly: false, ...extra });

const start = async (page: Page) => {
	await page.getByRole('button', { name: 'Start', exact: true }).click();
	await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
};

describe('plug-in panel', () => {
	it('keeps a missing plug-in, chooses one with its state dropped, loads it, and saves the state when its editor closes', async () => {
		const page = await openWith([{ id: 'fx', kind: 'plugin', data: { format: 'clap', path: '/gone/old.clap', pluginId: 'old.fx', name: 'Old', vendor: 'Gone', state: 'old|c3RhdGU=' } }], [], {
			handlers: {
				scan_plugins: `() => ${JSON.stringify([FX, OTHER])}`,
				plugin_status: `() => window.testState.holdStatus ? new Promise(() => {}) : window.testState.loaded ? ${JSON.stringify(LOADED)} : { path: null, hasEditor: false }`,
				get_plugin_state: `() => 'fx|' + btoa('saved ' + (window.testState.saves = (window.testState.saves ?? 0) + 1))`,
				open_plugin_editor: `() => { if (window.testState.openFails) throw 'editor window for fx: no display'; return null; }`,
				close_plugin_editor: `() => null`
			}
		});
		const fx = node(page, 'fx');
		// The missing plug-in keeps its data and its block; the select has nothing to show.
		await fx.getByRole('button', { name: 'Select a plugin' }).waitFor();
		expect(await fx.getByTestId('plugin-id').getAttribute('title')).toBe('/gone/old.clap');
		expect(await fx.getByTestId('plugin-id').textContent()).toBe('old.fx');
		expect((await nodeData(page, 'fx')).state).toBe('old|c3RhdGU=');

		await fx.getByRole('button', { name: 'Select a plugin' }).click();
		await chooseListOption(page, 'Gain FX', /Gain FX/);
		expect(await nodeData(page, 'fx')).toMatchObject({ format: 'clap', path: FX.path, pluginId: 'fx.gain', name: 'Gain FX', vendor: 'Tessel Tests', state: null });
		await fx.getByText('Gain FX', { exact: true }).first().waitFor();
		// Stopped: the editor button waits for a start, and nothing asks for the status.
		const button = fx.getByRole('button', { name: 'Open editor' });
		expect(await button.isDisabled()).toBe(true);
		expect(await button.getAttribute('title')).toBe('Start the pipeline to open the editor');
		expect(await commands(page, 'plugin_status')).toEqual([]);
		await page.screenshot({ path: screenshotPath('panel-plugin-stopped') });

		await start(page);
		await fx.getByText('Loading plugin...').waitFor();
		await setState(page, 'loaded', true);
		await expect.poll(() => button.isEnabled()).toBe(true);

		await button.click();
		await fx.getByRole('button', { name: 'Close editor' }).click();
		await expect.poll(async () => (await nodeData(page, 'fx')).state).toBe('fx|' + btoa('saved 1'));
		const editorCalls = (await fakeCalls(page)).filter((c) => /editor|state/.test(c.command)).map((c) => [c.command, c.args]);
		expect(editorCalls).toEqual([
			['open_plugin_editor', { nodeId: 'fx', title: 'Gain FX' }],
			['get_plugin_state', { nodeId: 'fx' }],
			['close_plugin_editor', { nodeId: 'fx' }]
		]);

		// The window's own close control: the core's event stores the state the same way.
		await fx.getByRole('button', { name: 'Open editor' }).click();
		await fx.getByRole('button', { name: 'Close editor' }).waitFor();
		await emit(page, 'plugin://editor-closed', 'other-node');
		await emit(page, 'plugin://editor-closed', 'fx');
		await fx.getByRole('button', { name: 'Open editor' }).waitFor();
		await expect.poll(async () => (await nodeData(page, 'fx')).state).toBe('fx|' + btoa('saved 2'));

		// An editor that cannot open shows "No editor" with the reason until the next status reply.
		await setState(page, 'openFails', true);
		await setState(page, 'holdStatus', true);
		await fx.getByRole('button', { name: 'Open editor' }).click();
		await fx.getByText('No editor').waitFor();
		await fx.getByText('editor window for fx: no display').waitFor();
		await page.screenshot({ path: screenshotPath('panel-plugin-no-editor') });
		await setState(page, 'holdStatus', false);
		await fx.getByRole('button', { name: 'Open editor' }).waitFor();

		// Bypass writes the data and is sent at once.
		await fx.getByRole('button', { name: 'ON' }).click();
		expect((await nodeData(page, 'fx')).bypassed).toBe(true);
		await expect.poll(async () => (await fakeCalls(page, 'update_effect')).map((c) => c.args)).toContainEqual({ nodeId: 'fx', data: { bypassed: true } });

		// A stop marks the editor closed and disables the button again.
		await page.getByRole('button', { name: 'Stop', exact: true }).click();
		await expect.poll(() => fx.getByRole('button', { name: 'Open editor' }).isDisabled()).toBe(true);
		await page.context().close();
	});

	it('drops status and parameter replies that a newer one or a slider move overtook, and updates values in place', async () => {
		const page = await openWith([{ id: 'fx', kind: 'plugin', data: { format: 'clap', path: FX.path, pluginId: FX.pluginId, name: FX.name, vendor: FX.vendor, showParams: true } }], [], {
			clock: true,
			handlers: {
				scan_plugins: `() => ${JSON.stringify([FX])}`,
				plugin_status: held('status'),
				get_plugin_params: held('params'),
				get_plugin_state: `() => 'fx|' + btoa('after the move')`
			}
		});
		const fx = node(page, 'fx');
		await fx.getByRole('button', { name: 'Gain FX' }).waitFor();
		await start(page);
		await expect.poll(() => heldCount(page, 'status')).toBe(1);
		await page.clock.runFor(400);
		await expect.poll(() => heldCount(page, 'status')).toBe(2);
		// The newer status arrives first; the older one, which names no plug-in, changes nothing after it.
		await answer(page, 'status', 1, LOADED);
		await fx.getByRole('button', { name: 'Open editor' }).waitFor();
		await answer(page, 'status', 0, { path: null, hasEditor: false });
		await page.clock.runFor(1);
		expect(await fx.getByText('Loading plugin...').count()).toBe(0);

		// Parameters: the read-only one never shows; a flat range steps by 0.01.
		await expect.poll(() => heldCount(page, 'params')).toBe(1);
		await answer(page, 'params', 0, [param(7, 'Gain', 1), param(9, 'Meter', 0.5, { readOnly: true }), param(13, 'Flat', 1, { min: 1, max: 1 })]);
		const gain = fx.getByRole('slider', { name: 'Gain', exact: true });
		await gain.waitFor();
		expect(await fx.getByRole('slider').count()).toBe(2);
		expect(await gain.getAttribute('step')).toBe('0.02');
		expect(await fx.getByRole('slider', { name: 'Flat' }).getAttribute('step')).toBe('0.01');
		await gain.evaluate((el) => ((el as unknown as { marked: boolean }).marked = true));

		// A read asked before the slider moved does not take the value back.
		await page.clock.runFor(500);
		await expect.poll(() => heldCount(page, 'params')).toBe(2);
		await gain.press('ArrowRight');
		await expect.poll(async () => (await fakeCalls(page, 'update_effect')).map((c) => c.args)).toEqual([{ nodeId: 'fx', data: { pluginParams: { 7: 1.02 } } }]);
		await answer(page, 'params', 1, [param(7, 'Gain', 1), param(13, 'Flat', 1, { min: 1, max: 1 })]);
		await page.clock.runFor(1);
		expect(await gain.inputValue()).toBe('1.02');

		// The same ids: the values change and the sliders stay the same elements.
		await page.clock.runFor(500);
		await expect.poll(() => heldCount(page, 'params')).toBe(3);
		await answer(page, 'params', 2, [param(7, 'Gain', 1.5), param(13, 'Flat', 1, { min: 1, max: 1 })]);
		await expect.poll(() => gain.inputValue()).toBe('1.5');
		expect(await gain.evaluate((el) => (el as unknown as { marked?: boolean }).marked)).toBe(true);

		// Answered out of order, the older read is dropped.
		await page.clock.runFor(500);
		await expect.poll(() => heldCount(page, 'params')).toBe(4);
		await page.clock.runFor(500);
		await expect.poll(() => heldCount(page, 'params')).toBe(5);
		await answer(page, 'params', 4, [param(7, 'Gain', 1.7), param(13, 'Flat', 1, { min: 1, max: 1 })]);
		await expect.poll(() => gain.inputValue()).toBe('1.7');
		await answer(page, 'params', 3, [param(7, 'Gain', 0.3), param(13, 'Flat', 1, { min: 1, max: 1 })]);
		await page.clock.runFor(1);
		expect(await gain.inputValue()).toBe('1.7');

		// The slider move reached the stored state a second after it, without the editor.
		expect((await nodeData(page, 'fx')).state).toBe('fx|' + btoa('after the move'));

		// Other ids replace the list.
		await page.clock.runFor(500);
		await expect.poll(() => heldCount(page, 'params')).toBe(6);
		await answer(page, 'params', 5, [param(12, 'Mode', 2, { max: 3, stepped: true })]);
		const mode = fx.getByRole('slider', { name: 'Mode' });
		await mode.waitFor();
		expect(await mode.getAttribute('step')).toBe('1');
		expect(await fx.getByRole('slider').count()).toBe(1);
		await page.screenshot({ path: screenshotPath('panel-plugin-params') });

		// Hiding the list stops its poll.
		await fx.getByRole('switch', { name: 'Show parameters' }).click();
		expect((await nodeData(page, 'fx')).showParams).toBe(false);
		await page.clock.runFor(2000);
		expect(await heldCount(page, 'params')).toBe(6);
		expect(await fx.getByRole('slider').count()).toBe(0);
		await page.context().close();
	});
});

describe('network panels', () => {
	it('binds the receiver, follows its figures once a second, grows its channels and keeps it when the editor closes', async () => {
		const page = await openWith(
			[
				{ id: 'rx', kind: 'netReceiver' },
				{ id: 'm', kind: 'levelMeter' }
			],
			[{ id: 'e1', source: 'rx', sourceHandle: 'ch3', target: 'm', targetHandle: 'ch1' }],
			{ clock: true, handlers: { net_receiver_stats: `() => window.testState.stats ?? null` } }
		);
		const rx = node(page, 'rx');
		await expect.poll(async () => (await fakeCalls(page, 'net_receiver_listen')).map((c) => c.args)).toEqual([{ nodeId: 'rx', port: 5004 }]);
		// No data: the highest cable decides the count.
		await page.clock.runFor(1000);
		await expect.poll(async () => (await nodeData(page, 'rx')).channels).toBe(3);
		expect(await rx.getByTestId('net-loss').textContent()).toBe('--');
		expect(await rx.getByTestId('net-buffer').textContent()).toBe('--');
		expect(await rx.getByTestId('quality-bars').getAttribute('title')).toBe('no data');

		await setState(page, 'stats', { bytes: 1000, packets: 100, lost: 0, bufferMs: 20, channels: 6 });
		await page.clock.runFor(1000);
		await rx.getByTestId('net-loss').getByText('0.0%').waitFor();
		// After a reading without data, every byte reported since counts.
		expect(await rx.getByTestId('net-rate').textContent()).toBe('1000 B/s');
		expect(await rx.getByTestId('net-buffer').textContent()).toBe('20ms');
		expect(await rx.getByTestId('quality-bars').getAttribute('title')).toBe('quality 4/4');
		await expect.poll(async () => (await nodeData(page, 'rx')).channels).toBe(6);
		// Six outputs and the free one to grow into.
		await expect.poll(() => rx.locator('.svelte-flow__handle.source').count()).toBe(7);

		// 2048 bytes in the second; 10 of 100 packets lost: 0.3 × 0.1 over the earlier 0.
		await setState(page, 'stats', { bytes: 3048, packets: 190, lost: 10, bufferMs: 40, channels: 6 });
		await page.clock.runFor(1000);
		await rx.getByTestId('net-rate').getByText('2.0 kB/s').waitFor();
		expect(await rx.getByTestId('net-loss').textContent()).toBe('3.0%');
		expect(await rx.getByTestId('quality-bars').getAttribute('title')).toBe('quality 2/4');
		await page.screenshot({ path: screenshotPath('panel-net-receiver') });

		// A failed poll is no data.
		await setState(page, 'stats', null);
		await page.clock.runFor(1000);
		await rx.getByTestId('net-loss').getByText('--').waitFor();
		expect(await rx.getByTestId('net-rate').textContent()).toBe('0 B/s');
		expect(await rx.getByTestId('net-buffer').textContent()).toBe('--');
		expect(await rx.getByTestId('quality-bars').getAttribute('title')).toBe('no data');

		// Ports are kept to whole numbers in range; each change binds again.
		const port = rx.getByRole('spinbutton', { name: 'UDP port' });
		for (const [typed, stored] of [
			['70000', 65535],
			['0', 1],
			['-3', 1],
			['5004.9', 5004]
		] as const) {
			await port.fill(typed);
			await port.press('Tab');
			await expect.poll(async () => (await nodeData(page, 'rx')).port).toBe(stored);
			expect(await port.inputValue()).toBe(String(stored));
		}
		expect((await fakeCalls(page, 'net_receiver_listen')).map((c) => c.args.port)).toEqual([5004, 65535, 1, 5004]);

		// Leaving the editor keeps the receiver (a running pipeline may hear it); it goes with the node.
		await page.locator('a.back').click();
		await page.clock.runFor(1000);
		await expect.poll(() => page.getByRole('region', { name: 'Flow editor' }).count()).toBe(0);
		expect(await fakeCalls(page, 'net_receiver_release')).toEqual([]);
		await page.context().close();
	});

	it('sends to the trimmed address, shows its send rate, counts its wired channels and offers the Opus options', async () => {
		const page = await openWith(
			[
				{ id: 'rx', kind: 'netReceiver' },
				{ id: 'tx', kind: 'netSender', data: { opusBitrate: 48000 } },
				{ id: 'idle', kind: 'netSender', data: { channels: 3 } }
			],
			[{ id: 'e1', source: 'rx', sourceHandle: 'ch1', target: 'tx', targetHandle: 'ch4' }],
			{ clock: true, handlers: { net_sender_stats: `(args) => args.nodeId === 'tx' ? { bytes: (window.testState.sent = (window.testState.sent ?? 0) + 4096), packets: 1 } : null` } }
		);
		const tx = node(page, 'tx');
		await expect.poll(async () => (await nodeData(page, 'tx')).channels).toBe(4);
		await expect.poll(async () => (await nodeData(page, 'idle')).channels).toBe(1);

		await tx.getByRole('textbox', { name: 'Target IP' }).fill('  10.0.0.7 ');
		await tx.getByRole('textbox', { name: 'Target IP' }).press('Tab');
		await expect.poll(async () => (await nodeData(page, 'tx')).targetIp).toBe('10.0.0.7');
		expect(await tx.getByRole('textbox', { name: 'Target IP' }).inputValue()).toBe('10.0.0.7');
		expect(await node(page, 'idle').getByRole('textbox', { name: 'Target IP' }).getAttribute('placeholder')).toBe('192.168.1.20');

		await page.clock.runFor(1000);
		await page.clock.runFor(1000);
		await tx.getByTestId('net-rate').getByText('4.0 kB/s').waitFor();
		expect(await node(page, 'idle').getByTestId('net-rate').textContent()).toBe('0 B/s');

		// A stored bit rate outside the table chooses none of its options.
		expect(await tx.locator('button[aria-pressed="true"]').allTextContents()).toEqual(['Opus compressed', 'Audio music']);
		await tx.getByRole('button', { name: '64', exact: true }).click();
		await tx.getByRole('button', { name: 'Low delay' }).click();
		expect(await nodeData(page, 'tx')).toMatchObject({ opusBitrate: 64000, opusApplication: 'low-delay' });
		await page.screenshot({ path: screenshotPath('panel-net-sender') });
		await tx.getByRole('button', { name: 'PCM i16' }).click();
		expect((await nodeData(page, 'tx')).codec).toBe('pcm-i16');
		expect(await tx.getByText('Bitrate (kbps)').count()).toBe(0);
		expect(await tx.getByText('Mode', { exact: true }).count()).toBe(0);
		await page.context().close();
	});
});
