// The root layout as a person sees it, against the in-page fake core: the sidebar and its remembered collapse,
// the window buttons, the header's theme toggle and menu with the About dialog, the modal stack's Escape rule,
// the team chooser and the workspace switch, undo keys, server text shown as text, and a failed store write.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { newAppPage } from '../support/browser';
import { usePageRun } from '../support/pages';

const run = usePageRun();

type FakeWindow = Window & {
	__TESSEL_FAKE_CORE__: Record<string, unknown>;
	__tesselFakeCore: {
		calls: { command: string; args: Record<string, unknown> }[];
		emit(event: string, payload: unknown): void;
		running: string | null;
		facilities: { calls: { command: string }[]; failSaves: string | null; savedFile(path: string): Record<string, unknown> | null };
	};
	__tesselTest: {
		confirm(title: string, params?: Record<string, unknown>): Promise<unknown>;
		publishEditor(actions: Record<string, unknown>): void;
		savePipeline(record: unknown): Promise<void>;
		scope(): { organizationId: string; teamId: string };
		tooltip(text: string): void;
	};
	undoCalls: string[];
};

/** Opens a route on a fresh page whose fake core is signed in to team t1 of "Acme" (or signed out). */
async function open(path: string, options: { signedIn?: boolean; platform?: string; running?: string; name?: string } = {}): Promise<Page> {
	const page = await newAppPage(
		run.browser,
		(opts) => {
			const status = {
				phase: 'signed_in',
				user: { id: 'u1', name: opts.name ?? 'Ann Example', email: 'ann@example.com' },
				organization: { id: 'org1', name: 'Acme', slug: 'acme' },
				teams: [
					{ id: 't1', name: 'Studio', role: 'member' },
					{ id: 't2', name: 'Broadcast', role: 'member' }
				],
				selectedTeamId: 't1'
			};
			(window as unknown as FakeWindow).__TESSEL_FAKE_CORE__ = {
				platform: opts.platform ?? 'linux',
				handlers: {
					...(opts.signedIn ? { auth_status: () => status, auth_select_team: (args: Record<string, unknown>) => ({ ...status, selectedTeamId: args.teamId }) } : {}),
					...(opts.running ? { active_pipeline_id: () => opts.running } : {})
				}
			};
		},
		options
	);
	await page.goto(run.server.origin + path);
	await page.getByRole('navigation', { name: 'Tessel navigation' }).waitFor();
	await page.waitForFunction(() => !!(window as unknown as FakeWindow).__tesselTest);
	return page;
}

const calls = (page: Page) => page.evaluate(() => (window as unknown as FakeWindow).__tesselFakeCore.calls.map((c) => c.command));
const facilityCalls = (page: Page) =>
	page.evaluate(() => (window as unknown as FakeWindow).__tesselFakeCore.facilities.calls.map((c) => c.command));

describe('sidebar', () => {
	it('lists the navigation in order and marks the current page', async () => {
		const page = await open('/logs');
		const nav = page.getByRole('navigation', { name: 'Tessel navigation' });
		expect(await nav.getByRole('link').allInnerTexts()).toEqual(['Pipelines', 'Virtual Devices', 'Guide', 'Logs & Debug', 'Settings']);
		expect(await nav.locator('[aria-current="page"]').innerText()).toBe('Logs & Debug');
		await nav.getByRole('link', { name: 'Settings' }).click();
		await page.getByRole('heading', { name: 'Settings' }).waitFor();
		expect(new URL(page.url()).pathname).toBe('/settings');
		await page.context().close();
	});

	it('leaves out Virtual Devices on Windows', async () => {
		const page = await open('/', { platform: 'windows' });
		const links = await page.getByRole('navigation', { name: 'Tessel navigation' }).getByRole('link').allInnerTexts();
		expect(links).toEqual(['Pipelines', 'Guide', 'Logs & Debug', 'Settings']);
		expect(await page.getByText('Tessel', { exact: true }).count()).toBe(0);
		await page.context().close();
	});

	it('stays collapsed after a reload, and reads anything but "true" as expanded', async () => {
		const page = await open('/');
		await page.getByRole('button', { name: 'Collapse sidebar' }).click();
		const expand = page.getByRole('button', { name: 'Expand sidebar' });
		expect(await expand.getAttribute('aria-expanded')).toBe('false');
		await page.waitForFunction(() => document.querySelector('aside')!.getBoundingClientRect().width === 80);
		await page.screenshot({ path: 'test-results/shell-collapsed.png' });
		expect(await page.getByRole('link', { name: 'Settings' }).getAttribute('title')).toBe('Settings');
		await page.reload();
		await page.getByRole('button', { name: 'Expand sidebar' }).waitFor();
		await page.evaluate(() => localStorage.setItem('tesselSidebarCollapsed', 'yes'));
		await page.reload();
		await page.getByRole('button', { name: 'Collapse sidebar' }).waitFor();
		await page.context().close();
	});
});

describe('window and header', () => {
	it('draws window buttons that act on the window', async () => {
		const page = await open('/');
		for (const name of ['Minimize', 'Maximize', 'Close']) await page.getByRole('button', { name, exact: true }).click();
		const used = await facilityCalls(page);
		for (const command of ['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']) expect(used).toContain(command);
		await page.context().close();
	});

	it('toggles and remembers the theme', async () => {
		const page = await open('/wiki');
		const toggle = page.getByRole('button', { name: 'Theme toggle' });
		expect(await toggle.getAttribute('title')).toBe('Theme: dark');
		await toggle.click();
		expect(await toggle.getAttribute('title')).toBe('Theme: light');
		expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false);
		await page.screenshot({ path: 'test-results/shell-light.png' });
		await page.reload();
		await page.getByRole('button', { name: 'Theme toggle' }).waitFor();
		expect(await page.evaluate(() => [document.documentElement.classList.contains('dark'), localStorage.getItem('theme')])).toEqual([false, 'light']);
		await page.context().close();
	});

	it('opens the menu, closes it on Escape and outside presses, and shows the About dialog', async () => {
		// The Guide page carries the page header bar.
		const page = await open('/wiki');
		const menuButton = page.getByRole('button', { name: 'Menu' });
		const menu = page.getByRole('menu', { name: 'Application menu' });
		await menuButton.click();
		expect(await menu.getByRole('menuitem').allInnerTexts()).toEqual(['About Qova Tessel', 'Check for Updates…', 'Undo\nCtrl+Z', 'Redo\nCtrl+Shift+Z', 'Minimize', 'Maximize', 'Close']);
		await page.keyboard.press('Escape');
		await menu.waitFor({ state: 'detached' });
		await menuButton.click();
		await page.mouse.click(600, 400);
		await menu.waitFor({ state: 'detached' });
		await menuButton.click();
		await menu.getByRole('menuitem', { name: 'About Qova Tessel' }).click();
		const about = page.getByRole('dialog');
		await about.getByText('Version 0.5.16').waitFor();
		await about.getByText('Linux 6.1.0 (x86_64) · shell 0.1.0').waitFor();
		await page.screenshot({ path: 'test-results/shell-about.png' });
		await about.getByRole('button', { name: 'Close' }).click();
		await about.waitFor({ state: 'detached' });
		await page.context().close();
	});
});

describe('modal stack', () => {
	it('closes only the top modal on Escape, and never one that may not close', async () => {
		const page = await open('/');
		const first = page.evaluate(() => (window as unknown as FakeWindow).__tesselTest.confirm('First dialog'));
		await page.getByRole('dialog', { name: 'First dialog' }).waitFor();
		void page.evaluate(() => (window as unknown as FakeWindow).__tesselTest.confirm('Second dialog', { message: 'Replace it?' }));
		await page.getByRole('dialog', { name: 'Second dialog' }).waitFor();
		await page.screenshot({ path: 'test-results/shell-modals.png' });
		expect(await page.evaluate(() => document.body.classList.contains('overflow-hidden'))).toBe(true);
		await page.keyboard.press('Escape');
		await page.getByRole('dialog', { name: 'Second dialog' }).waitFor({ state: 'detached' });
		expect(await page.getByRole('dialog', { name: 'First dialog' }).isVisible()).toBe(true);
		await page.keyboard.press('Escape');
		expect(await first).toBeUndefined();
		await page.getByRole('dialog').waitFor({ state: 'detached' });
		expect(await page.evaluate(() => document.body.classList.contains('overflow-hidden'))).toBe(false);

		const locked = page.evaluate(() => (window as unknown as FakeWindow).__tesselTest.confirm('Locked dialog', { canClose: false, confirmLabel: 'Go on' }));
		const dialog = page.getByRole('dialog', { name: 'Locked dialog' });
		await dialog.waitFor();
		expect(await dialog.getByRole('button', { name: 'Close' }).count()).toBe(0);
		await page.keyboard.press('Escape');
		await page.mouse.click(5, 5);
		expect(await dialog.isVisible()).toBe(true);
		await dialog.getByRole('button', { name: 'Go on' }).click();
		expect(await locked).toBe(true);
		await page.context().close();
	});
});

describe('tooltip', () => {
	it('shows its text above the control after the pointer rests, and hides it on leave', async () => {
		const page = await open('/');
		await page.evaluate(() => (window as unknown as FakeWindow).__tesselTest.tooltip('Starts the pipeline <now>'));
		const trigger = page.locator('#tooltip-trigger');
		// Every frame from the hover on: the first tooltip is drawn before its placing code has loaded (held here
		// until the tooltip has been drawn for five frames), and no frame may show it anywhere but above its control.
		let release = () => {};
		const held = new Promise<void>((done) => (release = done));
		await page.route('**/_app/immutable/**/*.js', async (route) => {
			await held;
			await route.continue();
		});
		await page.evaluate(() => {
			const frames: { seen: boolean; offBy: number }[] = ((window as unknown as { tipFrames: unknown }).tipFrames = []);
			const sample = () => {
				const tip = document.querySelector<HTMLElement>('[role="tooltip"]');
				if (tip) {
					const style = getComputedStyle(tip);
					const button = document.querySelector('#tooltip-trigger')!.getBoundingClientRect();
					frames.push({ seen: style.visibility !== 'hidden' && Number(style.opacity) > 0, offBy: Math.abs(button.top - tip.getBoundingClientRect().bottom - 6) });
				}
				if (frames.length < 30) requestAnimationFrame(sample);
			};
			requestAnimationFrame(sample);
		});
		await trigger.hover();
		const tooltip = page.getByRole('tooltip');
		await page.locator('[role="tooltip"]').waitFor({ state: 'attached' });
		await page.waitForFunction(() => (window as unknown as { tipFrames: unknown[] }).tipFrames.length >= 5);
		release();
		await tooltip.waitFor();
		expect(await tooltip.innerText()).toBe('Starts the pipeline <now>');
		expect(await tooltip.evaluate((el) => el.parentElement?.id)).toBe('overlays');
		await page.waitForFunction(() => {
			const tip = document.querySelector('[role="tooltip"]')!.getBoundingClientRect();
			const button = document.querySelector('#tooltip-trigger')!.getBoundingClientRect();
			return Math.abs(button.top - tip.bottom - 6) < 1;
		});
		await page.waitForFunction(() => (window as unknown as { tipFrames: unknown[] }).tipFrames.length >= 30);
		const frames = await page.evaluate(() => (window as unknown as { tipFrames: { seen: boolean; offBy: number }[] }).tipFrames);
		expect(frames.filter((frame) => frame.seen && frame.offBy >= 1)).toEqual([]);
		expect(frames.some((frame) => frame.seen)).toBe(true);
		await page.unroute('**/_app/immutable/**/*.js');
		await page.mouse.move(600, 600);
		await tooltip.waitFor({ state: 'detached' });
		await trigger.focus();
		await tooltip.waitFor();
		await page.context().close();
	});
});

describe('workspace', () => {
	it('offers the teams and asks the core to select another one', async () => {
		const page = await open('/', { signedIn: true });
		const chooser = page.getByRole('combobox');
		await page.waitForFunction(() => !(document.querySelector('select') as HTMLSelectElement).disabled);
		expect(await chooser.getAttribute('title')).toBe('Select team');
		expect(await page.getByText('Acme').isVisible()).toBe(true);
		await page.screenshot({ path: 'test-results/shell-signed-in.png' });
		await chooser.selectOption('t2');
		await page.waitForFunction(() => (window as unknown as FakeWindow).__tesselTest.scope().teamId === 't2');
		expect(await calls(page)).toContain('auth_select_team');
		// A team the account service refuses leaves the chooser on the selected team.
		await page.evaluate(() => {
			const core = (window as unknown as FakeWindow).__tesselFakeCore as unknown as { handle(c: string, h: () => never): void };
			core.handle('auth_select_team', () => {
				throw 'You are no longer a member of this team.';
			});
		});
		await chooser.selectOption('t1');
		await page.waitForFunction(() => (document.querySelector('select') as HTMLSelectElement).value === 't2');
		expect((await calls(page)).filter((c) => c === 'auth_select_team')).toHaveLength(2);
		await page.context().close();
	});

	it('locks the chooser while a pipeline runs', async () => {
		const page = await open('/', { signedIn: true, running: 'p1' });
		const chooser = page.getByRole('combobox');
		await page.waitForFunction(() => (document.querySelector('select') as HTMLSelectElement).title === 'Stop the active pipeline before changing teams');
		expect(await chooser.isDisabled()).toBe(true);
		await page.context().close();
	});

	it('stops the running pipeline and leaves the editor when the team changes', async () => {
		const page = await open('/pipelines/p1', { signedIn: true });
		await page.waitForFunction(() => (window as unknown as FakeWindow).__tesselTest.scope().teamId === 't1');
		await page.evaluate(async () => {
			const w = window as unknown as FakeWindow;
			await w.__tesselTest.savePipeline({ id: 'p1', name: 'Show', nodes: [], edges: [], createdAt: 1, updatedAt: 1 });
			w.__tesselFakeCore.running = 'p1';
			w.__tesselFakeCore.emit('audio://state', { kind: 'started', pipelineId: 'p1' });
		});
		await page.evaluate(() => {
			const w = window as unknown as FakeWindow;
			w.__tesselFakeCore.emit('auth://status_changed', {
				phase: 'signed_in',
				user: { id: 'u1', name: 'Ann' },
				organization: { id: 'org1', name: 'Acme' },
				teams: [{ id: 't1', name: 'Studio' }, { id: 't2', name: 'Broadcast' }],
				selectedTeamId: 't2'
			});
		});
		await page.waitForFunction(() => (window as unknown as FakeWindow).__tesselTest.scope().teamId === 't2');
		expect(new URL(page.url()).pathname).toBe('/');
		expect(await calls(page)).toContain('stop_pipeline');
		const file = await page.evaluate(() => (window as unknown as FakeWindow).__tesselFakeCore.facilities.savedFile('pipelines.json'));
		expect(file!.lastPipelineScope).toEqual({ organizationId: 'org1', teamId: 't2' });
		expect(file!['pipelineScope:p1']).toEqual({ organizationId: 'org1', teamId: 't1' });
		await page.context().close();
	});

	it('shows account text from the core as text, never as markup', async () => {
		const name = '<img src=x onerror="window.hacked=1"><b>Eve</b>';
		const page = await open('/', { signedIn: true, name });
		await page.getByText(name).waitFor();
		expect(await page.evaluate(() => ({ img: document.querySelectorAll('aside img[src="x"]').length, hacked: 'hacked' in window }))).toEqual({ img: 0, hacked: false });
		await page.context().close();
	});
});

describe('keys and storage', () => {
	it('sends Ctrl+Z and Ctrl+Shift+Z to the open editor, but not from a text field', async () => {
		const page = await open('/');
		await page.evaluate(() => {
			const w = window as unknown as FakeWindow;
			w.undoCalls = [];
			w.__tesselTest.publishEditor({ undo: () => w.undoCalls.push('undo'), redo: () => w.undoCalls.push('redo') });
			const input = document.createElement('input');
			input.id = 'field';
			document.querySelector('main')!.appendChild(input);
		});
		// An empty spot below the pipeline list's empty state.
		await page.locator('main').click({ position: { x: 20, y: 700 } });
		await page.keyboard.press('Control+z');
		await page.keyboard.press('Control+Shift+Z');
		await page.locator('#field').focus();
		await page.keyboard.press('Control+z');
		expect(await page.evaluate(() => (window as unknown as FakeWindow).undoCalls)).toEqual(['undo', 'redo']);
		await page.context().close();
	});

	it('shows a failed pipeline write as a toast and keeps what was saved before', async () => {
		const page = await open('/');
		const failed = await page.evaluate(async () => {
			const w = window as unknown as FakeWindow;
			await w.__tesselTest.savePipeline({ id: 'p1', name: 'Kept', nodes: [], edges: [], createdAt: 1, updatedAt: 1 });
			w.__tesselFakeCore.facilities.failSaves = 'No space left on device';
			return w.__tesselTest.savePipeline({ id: 'p1', name: 'Newer', nodes: [], edges: [], createdAt: 1, updatedAt: 2 }).then(
				() => null,
				(error) => String(error)
			);
		});
		expect(failed).toBe('No space left on device');
		await page.getByText('Could not save the pipeline: No space left on device').waitFor();
		// Screenshot once the toast has slid fully into view.
		await page.waitForFunction(() => {
			const toast = document.querySelector('[data-sonner-toast]');
			return !!toast && toast.getBoundingClientRect().bottom <= innerHeight - 8 && getComputedStyle(toast).opacity === '1';
		});
		await page.screenshot({ path: 'test-results/shell-save-failed.png' });
		await page.reload();
		await page.waitForFunction(() => !!(window as unknown as FakeWindow).__tesselTest);
		const file = await page.evaluate(() => (window as unknown as FakeWindow).__tesselFakeCore.facilities.savedFile('pipelines.json'));
		expect((file!['pipeline:p1'] as { name: string }).name).toBe('Kept');
		await page.context().close();
	});
});
