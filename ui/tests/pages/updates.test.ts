// The update flow as a person sees it, on the in-page fake core: the check at launch and its skipped version, the
// header menu's manual check, the dialog's notes, progress and failures, the sidebar card, the skipped version
// written even when the file cannot be, the kept update closed whenever the flow ends without installing it, and
// the install that ends in a restart.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { facilityCalls, fakeCalls, openPage, savedFile, screenshotPath, type PageScript, usePageRun } from '../support/pages';

const run = usePageRun();

const OFFER = `() => ({ version: '0.6.0', currentVersion: '0.5.16', rid: 7, date: null, rawJson: {},
	body: '## Fixes\\n- **Faster** start\\n- see https://qova.app/notes' })`;

const open = (path: string, script: PageScript = {}) =>
	openPage(run.browser, run.server.origin, path, { ...script, handlers: { check_for_updates: OFFER, ...script.handlers } });
const dialog = (page: Page) => page.getByRole('dialog');
const menuCheck = async (page: Page) => {
	await page.getByRole('button', { name: 'Menu' }).click();
	await page.getByRole('menuitem', { name: 'Check for Updates…' }).click();
};

describe('update check', () => {
	it('offers the update found at launch with its notes, and closes on Later', async () => {
		const page = await open('/');
		await dialog(page).getByRole('heading', { name: 'Update available' }).waitFor();
		expect(await dialog(page).getByText('v0.6.0', { exact: true }).count()).toBe(1);
		expect(await dialog(page).getByText('A new version is ready to install. Your work will be saved before restarting.').count()).toBe(1);
		const notes = page.getByTestId('release-notes');
		expect(await notes.locator('h3').innerText()).toBe('FIXES');
		expect(await notes.locator('strong').innerText()).toBe('Faster');
		expect(await notes.getByRole('button', { name: 'https://qova.app/notes' }).count()).toBe(1);
		const card = page.getByLabel('Update', { exact: true });
		expect(await card.innerText()).toContain('Update available 0.6.0');
		await page.screenshot({ path: screenshotPath('update-available') });
		expect(await facilityCalls(page, 'plugin:resources|close')).toEqual([]);
		await dialog(page).getByRole('button', { name: 'Later' }).click();
		await dialog(page).waitFor({ state: 'detached' });
		expect(await facilityCalls(page, 'plugin:resources|close')).toEqual([{ command: 'plugin:resources|close', args: { rid: 7 } }]);
		await page.context().close();
	});

	it('shows the notes the core read from the release rather than the feed\'s', async () => {
		const page = await open('/', {
			handlers: { check_for_updates: `() => ({ version: '0.6.0', currentVersion: '0.5.16', rid: 8, date: null, rawJson: {}, body: '## From the feed', releaseNotes: '## From the release\\n- One fix' })` }
		});
		await dialog(page).getByRole('heading', { name: 'Update available' }).waitFor();
		const notes = page.getByTestId('release-notes');
		expect(await notes.locator('h3').innerText()).toBe('FROM THE RELEASE');
		expect(await notes.innerText()).not.toContain('FROM THE FEED');
		await page.context().close();
	});

	it('closes the kept update when a skipped version is found at launch and when a version is skipped', async () => {
		const quiet = await open('/wiki', { stores: { 'updater_prefs.json': { skippedVersion: '0.6.0' } } });
		await quiet.waitForFunction(() =>
			(window as unknown as { __tesselFakeCore: { facilities: { calls: { command: string }[] } } }).__tesselFakeCore.facilities.calls.some(
				(c) => c.command === 'plugin:resources|close'
			)
		);
		expect(await facilityCalls(quiet, 'plugin:resources|close')).toEqual([{ command: 'plugin:resources|close', args: { rid: 7 } }]);
		await quiet.context().close();

		const page = await open('/wiki');
		await dialog(page).getByRole('heading', { name: 'Update available' }).waitFor();
		await dialog(page).getByRole('button', { name: 'Later' }).click();
		await dialog(page).waitFor({ state: 'detached' });
		await menuCheck(page);
		await dialog(page).getByRole('heading', { name: 'Update available' }).waitFor();
		await dialog(page).getByRole('button', { name: 'Skip this version' }).click();
		await dialog(page).waitFor({ state: 'detached' });
		expect((await facilityCalls(page, 'plugin:resources|close')).length).toBe(2);
		await page.context().close();
	});

	it('keeps a skipped version quiet at launch but offers it to a manual check', async () => {
		const page = await open('/wiki', { stores: { 'updater_prefs.json': { skippedVersion: '0.6.0' } } });
		// The silent check has read the skipped version once the store was asked for it; two frames later the
		// state it set is drawn.
		await page.waitForFunction(() =>
			(window as unknown as { __tesselFakeCore: { facilities: { calls: { command: string; args: { key?: string } }[] } } }).__tesselFakeCore.facilities.calls.some(
				(c) => c.command === 'plugin:store|get' && c.args.key === 'skippedVersion'
			)
		);
		await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
		expect(await dialog(page).count()).toBe(0);
		await menuCheck(page);
		await dialog(page).getByRole('heading', { name: 'Update available' }).waitFor();
		expect((await fakeCalls(page, 'check_for_updates')).length).toBe(2);
		await page.context().close();
	});

	it('writes the skipped version and closes even when the file cannot be written', async () => {
		const page = await open('/');
		await dialog(page).getByRole('heading', { name: 'Update available' }).waitFor();
		await page.evaluate(() => ((window as unknown as { __tesselFakeCore: { facilities: { failSaves: string | null } } }).__tesselFakeCore.facilities.failSaves = 'disk full'));
		await dialog(page).getByRole('button', { name: 'Skip this version' }).click();
		await dialog(page).waitFor({ state: 'detached' });
		expect(await savedFile(page, 'updater_prefs.json')).toBeNull();
		await page.context().close();

		const saving = await open('/');
		await dialog(saving).getByRole('button', { name: 'Skip this version' }).click();
		await dialog(saving).waitFor({ state: 'detached' });
		expect(await savedFile(saving, 'updater_prefs.json')).toEqual({ skippedVersion: '0.6.0' });
		await saving.context().close();
	});

	it('says up to date, or no build for this platform naming the architecture and Windows', async () => {
		const current = await open('/wiki', { handlers: { check_for_updates: '() => null' } });
		await menuCheck(current);
		await dialog(current).getByRole('heading', { name: 'Up to date' }).waitFor();
		expect(await dialog(current).innerText()).toContain("You're on the latest version");
		expect(await dialog(current).innerText()).toContain('v0.5.16');
		await dialog(current).getByRole('button', { name: 'OK' }).click();
		await current.context().close();

		const windows = await open('/wiki', {
			platform: 'windows',
			handlers: { check_for_updates: "() => { throw 'None of the fallback platforms `[\"windows-x86_64\"]` were found'; }" }
		});
		await menuCheck(windows);
		await dialog(windows).getByRole('heading', { name: 'No build available' }).waitFor();
		expect(await dialog(windows).innerText()).toContain(
			'Unfortunately, the latest version has no build for x86_64 on Windows. It looks like you built it yourself, or this platform is no longer supported.'
		);
		expect(await fakeCalls(windows, 'diagnose_update_error')).toEqual([]);
		await windows.context().close();
	});

	it('appends the diagnostic to a failure: shown for a manual check, only recorded for the silent one', async () => {
		const page = await open('/wiki', {
			handlers: {
				check_for_updates: "() => { throw 'Could not fetch a valid release JSON from the remote'; }",
				diagnose_update_error: "() => 'Could not fetch a valid release JSON from the remote\\ndebug: ReleaseNotFound'"
			}
		});
		await page.waitForFunction(() => (window as unknown as { __tesselFakeCore: { calls: { command: string }[] } }).__tesselFakeCore.calls.some((c) => c.command === 'diagnose_update_error'));
		expect(await dialog(page).count()).toBe(0);
		await menuCheck(page);
		await dialog(page).getByRole('heading', { name: 'Update failed' }).waitFor();
		expect(await dialog(page).getByText("Couldn't check for updates.").count()).toBe(1);
		// The updater's line once, without its developer form, after a sentence a user reads; "Copy error" and the log
		// keep the whole text.
		expect(await page.getByTestId('update-error-summary').innerText()).toBe('Qova Tessel could not check for updates.');
		expect(await page.getByTestId('update-error').innerText()).toBe('Could not fetch a valid release JSON from the remote');
		await dialog(page).getByRole('button', { name: 'Dismiss' }).click();
		await page.getByRole('link', { name: 'Logs & Debug' }).click();
		const bundle = JSON.parse(await page.getByTestId('debug-bundle').innerText());
		const failures = bundle.logs.filter((entry: { scope: string; level: string }) => entry.scope === 'updates' && entry.level === 'error');
		expect(failures).toHaveLength(2);
		expect(failures[0].message.endsWith('\n\nCould not fetch a valid release JSON from the remote\ndebug: ReleaseNotFound')).toBe(true);
		await page.context().close();
	});
});

describe('update install', () => {
	it('shows 50% and 1.0 MB of 2.0 MB after two pieces of 500,000 bytes, then installs and restarts', async () => {
		const page = await open('/', { update: { contentLength: 2_000_000, chunks: [500_000, 500_000], hold: true } });
		await dialog(page).getByRole('button', { name: 'Install & restart' }).click();
		await dialog(page).getByRole('heading', { name: 'Downloading update' }).waitFor();
		await page.getByTestId('update-progress-large').filter({ hasText: '50%' }).waitFor();
		expect(await page.getByTestId('update-progress-small').innerText()).toBe('1.0 MB of 2.0 MB');
		expect(await dialog(page).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('50');
		expect(await page.getByLabel('Update', { exact: true }).innerText()).toContain('50% downloaded');
		expect(await dialog(page).getByRole('button', { name: 'Close' }).count()).toBe(1);
		expect(await facilityCalls(page, 'plugin:updater|download_and_install')).toEqual([
			{ command: 'plugin:updater|download_and_install', args: { rid: 7 } }
		]);
		await page.screenshot({ path: screenshotPath('update-downloading') });
		// The restart reloads the page: the marker set now is gone after it.
		await page.evaluate(() => ((window as unknown as { beforeRestart: boolean }).beforeRestart = true));
		const reloaded = page.waitForEvent('load');
		await page.evaluate(() => (window as unknown as { __tesselFakeCore: { facilities: { finishInstall(): void } } }).__tesselFakeCore.facilities.finishInstall());
		await reloaded;
		expect(await page.evaluate(() => (window as unknown as { beforeRestart?: boolean }).beforeRestart)).toBeUndefined();
		await page.context().close();
	});

	it('shows the size downloaded, "Size unknown" and a moving bar without a content length', async () => {
		const page = await open('/', { update: { contentLength: null, chunks: [1_250_000], hold: true } });
		await dialog(page).getByRole('button', { name: 'Install & restart' }).click();
		await page.getByTestId('update-progress-large').filter({ hasText: '1.3 MB' }).waitFor();
		expect(await page.getByTestId('update-progress-small').innerText()).toBe('Size unknown');
		expect(await dialog(page).locator('.bar.indeterminate').count()).toBe(1);
		await page.context().close();
	});

	it('shows a refused install as the failure with its text', async () => {
		const page = await open('/', { update: { contentLength: 100, chunks: [100], error: 'The signature verification failed' } });
		await dialog(page).getByRole('button', { name: 'Install & restart' }).click();
		await dialog(page).getByRole('heading', { name: 'Update failed' }).waitFor();
		expect(await page.getByTestId('update-error').innerText()).toBe('The signature verification failed');
		expect(await facilityCalls(page, 'plugin:process|restart')).toEqual([]);
		await page.context().close();
	});
});
