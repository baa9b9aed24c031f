// The mute node on the in-page fake core: binding a global shortcut by pressing it, push-to-talk with its
// beep cues driven by the shortcut's presses and releases, and the facility's refusal shown under the row.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { emit, facilityCalls, fakeCalls, openPage, screenshotPath, storedPipeline, type PageScript, usePageRun } from '../support/pages';

const run = usePageRun();

async function openMute(data: Record<string, unknown>, script: PageScript = {}): Promise<Page> {
	const record = storedPipeline('p', 'Talk', [{ id: 'mu', kind: 'mute', position: { x: 60, y: 40 }, data: { muted: false, bypassed: false, ...data } }]);
	const page = await openPage(run.browser, run.server.origin, '/pipelines/p', { ...script, stores: { 'pipelines.json': { 'pipeline:p': record } } });
	await page.getByRole('region', { name: 'Flow editor' }).waitFor();
	return page;
}

const shortcut = (page: Page, state: 'Pressed' | 'Released') => emit(page, 'global-shortcut://event', { shortcut: 'Control+Shift+KeyM', state });

describe('mute panel', () => {
	it('binds a pressed shortcut and works as push-to-talk with beep cues', async () => {
		const page = await openMute({ cueEnabled: true, cueDeviceId: 'Fake Speakers' });
		const node = page.locator('.svelte-flow__node[data-id="mu"]');
		await node.getByRole('button', { name: 'Bind key' }).click();
		await node.getByRole('button', { name: 'Press a key...' }).waitFor();
		await page.keyboard.down('Control');
		await page.keyboard.down('Shift');
		await page.keyboard.press('KeyM');
		await page.keyboard.up('Shift');
		await page.keyboard.up('Control');
		await node.getByRole('button', { name: '⌃ ⇧ M' }).waitFor();
		await expect.poll(async () => (await facilityCalls(page, 'plugin:global-shortcut|register')).map((c) => c.args)).toEqual([{ shortcuts: ['Control+Shift+KeyM'] }]);

		await node.getByRole('switch', { name: 'Push-to-talk' }).click();
		await node.getByText('MUTED').waitFor();
		await expect.poll(async () => (await fakeCalls(page, 'play_cue')).map((c) => c.args)).toEqual([{ deviceId: 'Fake Speakers', muted: true, gain: 0.4, beep: true }]);
		await expect.poll(async () => (await facilityCalls(page, 'plugin:global-shortcut|register')).length).toBe(2);

		await shortcut(page, 'Pressed');
		await node.getByText('Active').waitFor();
		await shortcut(page, 'Released');
		await node.getByText('MUTED').waitFor();
		expect((await fakeCalls(page, 'update_effect')).map((c) => c.args)).toEqual([
			{ nodeId: 'mu', data: { muted: true } },
			{ nodeId: 'mu', data: { muted: false } },
			{ nodeId: 'mu', data: { muted: true } }
		]);
		expect((await fakeCalls(page, 'play_cue')).map((c) => [c.args.muted, c.args.beep])).toEqual([
			[true, true],
			[false, true],
			[true, true]
		]);
		await page.screenshot({ path: screenshotPath('panel-mute') });

		// A release while already muted sends nothing.
		await shortcut(page, 'Released');
		await node.getByRole('button', { name: 'Clear shortcut' }).click();
		await expect.poll(async () => (await facilityCalls(page, 'plugin:global-shortcut|unregister')).length).toBeGreaterThanOrEqual(3);
		expect(await node.getByRole('switch', { name: 'Push-to-talk' }).count()).toBe(0);
		expect(await fakeCalls(page, 'update_effect')).toHaveLength(3);
		await page.context().close();
	});

	it('toggles on presses only, and shows why a shortcut cannot be registered', async () => {
		const page = await openMute({ hotkey: 'Control+Shift+KeyM' }, { shortcutError: 'Control+Shift+KeyM is already grabbed by another program' });
		const node = page.locator('.svelte-flow__node[data-id="mu"]');
		await expect.poll(() => node.getByTestId('shortcut-error').textContent()).toBe('Control+Shift+KeyM is already grabbed by another program');
		await node.getByTitle('Toggle mute (M)').click();
		await node.getByText('MUTED').waitFor();
		expect(await fakeCalls(page, 'play_cue')).toEqual([]);
		await page.context().close();
	});

	it('takes every key while the binder listens: Delete and Ctrl+Z are bound, not acted on by the editor', async () => {
		const page = await openMute({});
		const node = page.locator('.svelte-flow__node[data-id="mu"]');
		const undo = page.getByRole('button', { name: 'Undo' });
		const redo = page.getByRole('button', { name: 'Redo' });
		// An edit for Ctrl+Z to undo, and the node selected for Delete to delete.
		await node.getByTitle('Toggle mute (M)').click();
		await expect.poll(() => undo.isEnabled()).toBe(true);
		await node.getByRole('button', { name: 'Bind key' }).click();
		await expect.poll(() => node.evaluate((n) => n.classList.contains('selected'))).toBe(true);
		await page.keyboard.press('Delete');
		await node.getByRole('button', { name: 'Delete' }).waitFor();
		expect(await page.locator('.svelte-flow__node').count()).toBe(1);

		await node.getByRole('button', { name: 'Delete' }).click();
		await node.getByRole('button', { name: 'Press a key...' }).waitFor();
		await page.keyboard.press('Control+KeyZ');
		await node.getByRole('button', { name: '⌃ Z' }).waitFor();
		expect(await redo.isDisabled()).toBe(true);
		expect(await node.getByText('MUTED').count()).toBe(1);

		// Listening over, the editor has its keys again.
		await page.keyboard.press('Control+KeyZ');
		await expect.poll(() => redo.isEnabled()).toBe(true);
		await page.context().close();
	});
});
