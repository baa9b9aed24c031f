// The logs, settings, virtual devices, guide, preview and error pages, the crash dialog and the log console,
// as a person sees them on the in-page fake core (the fake clock where the pages keep time).
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { emit, facilityCalls, fakeCalls, openPage, savedFile, screenshotPath, storedPipeline, type PageScript, usePageRun } from '../support/pages';

const run = usePageRun();

const open = async (path: string, script?: PageScript) => {
	const page = await openPage(run.browser, run.server.origin, path, script);
	await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
	return page;
};
const bundleOf = async (page: Page) => JSON.parse(await page.getByTestId('debug-bundle').innerText());

describe('logs page', () => {
	it('previews the bundle, copies it with its UTF-8 size, and records a failed device refresh as a warning inside it', async () => {
		const page = await open('/', {
			stores: { 'pipelines.json': { 'pipeline:c': storedPipeline('c', 'Café ♫') } },
			handlers: { list_input_devices: `() => { if (window.testState.failInputs) throw 'no input server'; return [{ id: 'm', name: 'Mic ☂', kind: 'input' }]; }` }
		});
		await page.locator('[data-pipeline="c"]').waitFor();
		await page.getByRole('link', { name: 'Logs & Debug' }).click();
		await page.waitForFunction(() => JSON.parse(document.querySelector('[data-testid="debug-bundle"]')?.textContent ?? '{}').app === 'tessel');
		const bundle = await bundleOf(page);
		expect(Object.keys(bundle)).toEqual(['app', 'appName', 'appVersion', 'generatedAt', 'platform', 'arch', 'system', 'auth', 'audio', 'pipelines', 'network', 'updateStatus', 'logs']);
		expect(bundle).toMatchObject({
			appName: 'Qova Tessel',
			platform: 'linux',
			arch: 'x86_64',
			auth: { phase: 'signed_out', user: null, organization: null },
			audio: { running: false, activePipelineId: null, inputs: ['Mic ☂'], outputs: ['Fake Speakers'] },
			pipelines: { configured: 1, names: ['Café ♫'] },
			updateStatus: { phase: 'idle', channel: 'stable' }
		});
		// The silent check at launch found nothing and stamped its time.
		expect(Date.parse(bundle.updateStatus.lastCheckedAt)).toBeGreaterThan(0);
		expect(bundle.network.signaling).toMatch(/^wss:\/\/.+\/ws\/\{roomCode\}$/);
		expect(bundle.updateStatus.feed).toMatch(/^https:\/\/.+\/v1\/feed\/tessel\/latest\.json$/);

		await page.evaluate(() => ((window as unknown as { testState: { failInputs: boolean } }).testState.failInputs = true));
		await page.getByRole('button', { name: 'Copy all debug' }).click();
		const message = await page.getByRole('status').filter({ hasText: 'Copied ' }).innerText();
		const copied = await page.evaluate(() => navigator.clipboard.readText());
		// Through the shell's clipboard: the web view refuses a write that follows the bundle's refresh and not the click.
		expect((await facilityCalls(page, 'plugin:clipboard-manager|write_text')).map((call) => call.args.text)).toEqual([copied]);
		const bytes = new TextEncoder().encode(copied).length;
		expect(bytes).toBeGreaterThan(copied.length);
		expect(message).toBe(`Copied ${bytes.toLocaleString('en-US')} bytes to the clipboard.`);
		const logs = JSON.parse(copied).logs as { level: string; scope: string; message: string }[];
		expect(logs.find((entry) => entry.level === 'warning' && entry.scope === 'debug')?.message).toBe('no input server');
		await page.screenshot({ path: screenshotPath('logs') });
		await page.context().close();
	});

	it('sends the bundle and shows the reference, shows the native text of a refusal, and clears the activity log', async () => {
		const page = await open('/logs', {
			handlers: {
				submit_debug_logs: `(args) => { window.testState.sent = args.payload; if (window.testState.refuse) throw 'Debug log upload failed with 413 Payload Too Large: '; return { ok: true, id: 'ref-42', receivedAt: 'now', key: 'k' }; }`
			}
		});
		await page.getByRole('button', { name: 'Send debug logs' }).click();
		await page.getByText('Debug logs sent. Reference: ref-42').waitFor();
		const sent = await page.evaluate(() => (window as unknown as { testState: { sent: { app: string } } }).testState.sent);
		expect(sent.app).toBe('tessel');
		await page.waitForFunction(() => document.querySelector('[data-testid="debug-bundle"]')?.textContent?.includes('Submitted debug logs ref-42'));

		await page.evaluate(() => ((window as unknown as { testState: { refuse: boolean } }).testState.refuse = true));
		await page.getByRole('button', { name: 'Send debug logs' }).click();
		await page.getByRole('alert').filter({ hasText: 'Debug log upload failed with 413 Payload Too Large: ' }).waitFor();
		expect(await page.locator('.entries .entry').first().innerText()).toContain('Debug log upload failed with 413');

		await page.getByRole('button', { name: 'Clear logs' }).click();
		await page.getByText('Logs cleared.').waitFor();
		await page.getByText('No logs yet.').waitFor();
		expect(await page.getByRole('button', { name: 'Clear logs' }).isDisabled()).toBe(true);
		expect((await bundleOf(page)).logs).toEqual([]);
		await page.context().close();
	});
});

describe('settings page', () => {
	it('stores canvas choices at once, hides the grid size without snapping, and drives the login item', async () => {
		const page = await open('/settings', {
			stores: { 'presets.json': { 'preset:p1': { id: 'p1', kind: 'compressor', name: 'Voice', data: {}, createdAt: 1, version: 1 } } }
		});
		await page.getByRole('button', { name: 'Step', exact: true }).click();
		expect(JSON.parse((await page.evaluate(() => localStorage.getItem('flow:edge')))!)).toMatchObject({ shape: 'step' });
		expect(await page.getByText('Grid size').count()).toBe(0);
		await page.getByRole('switch', { name: 'Snap nodes to grid' }).click();
		await page.getByRole('group', { name: 'Grid size' }).getByRole('button', { name: '40' }).click();
		await page.getByRole('switch', { name: 'Snap nodes to grid' }).click();
		expect(await page.getByText('Grid size').count()).toBe(0);
		expect(JSON.parse((await page.evaluate(() => localStorage.getItem('app:settings')))!)).toMatchObject({ snapToGrid: false, gridSize: 40 });

		const launch = page.getByRole('switch', { name: 'Launch on system startup' });
		await launch.click();
		await page.waitForFunction(() => document.querySelector('[aria-label="Launch on system startup"]')!.getAttribute('aria-checked') === 'true');
		expect((await facilityCalls(page, 'plugin:autostart|enable')).length).toBe(1);

		// The silent check at launch found no update: the card reads current.
		await page.getByText('This install is current').waitFor();
		await page.getByText('Using stable updates for linux/x86_64.').waitFor();
		await page.screenshot({ path: screenshotPath('settings'), fullPage: true });

		await page.getByRole('button', { name: 'Reset workspace settings' }).click();
		await page.waitForFunction(() => document.querySelector('[aria-label="Launch on system startup"]')!.getAttribute('aria-checked') === 'false');
		expect((await facilityCalls(page, 'plugin:autostart|disable')).length).toBe(1);
		expect(JSON.parse((await page.evaluate(() => localStorage.getItem('flow:edge')))!)).toMatchObject({ shape: 'bezier' });
		await page.context().close();
	});

	it('renames a preset only to a new non-blank name and deletes it after a confirmation', async () => {
		const page = await open('/settings', {
			stores: { 'presets.json': { 'preset:p1': { id: 'p1', kind: 'compressor', name: 'Voice', data: {}, createdAt: 1, version: 1 } } }
		});
		await page.getByRole('button', { name: 'Voice' }).click();
		await page.getByRole('textbox', { name: 'Preset name' }).fill('   ');
		await page.keyboard.press('Enter');
		await page.getByRole('button', { name: 'Voice' }).click();
		await page.getByRole('textbox', { name: 'Preset name' }).fill('Podcast');
		await page.keyboard.press('Enter');
		await page.getByRole('button', { name: 'Podcast' }).waitFor();
		expect(((await savedFile(page, 'presets.json'))!['preset:p1'] as { name: string }).name).toBe('Podcast');
		await page.getByRole('button', { name: 'Delete preset' }).click();
		const confirm = page.getByRole('dialog', { name: 'Delete "Podcast"?' });
		await confirm.getByText('Nodes already using it keep their current settings.').waitFor();
		await confirm.getByRole('button', { name: 'Delete' }).click();
		await page.getByText('No saved presets yet. Use the + button on an effect to store its settings.').waitFor();
		await page.context().close();
	});

	it('shows a failed update check with the diagnosis in the update card', async () => {
		const page = await open('/settings', {
			handlers: { check_for_updates: `() => { throw 'feed unreachable'; }`, diagnose_update_error: `() => 'caused by [0]: connection refused'` }
		});
		await page.getByRole('button', { name: 'Check for updates' }).click();
		// The card's heading (the sidebar's update card carries the same title).
		await page.getByRole('heading', { name: 'Update check failed' }).waitFor();
		expect(await page.locator('.update-text').innerText()).toBe(
			'Qova Tessel could not connect to the update service. Check the network connection and try again.\n\nfeed unreachable\nconnection refused'
		);
		await page.context().close();
	});

	it('does not call the install current when the check at launch failed, and says why in words', async () => {
		const release = 'Could not fetch a valid release JSON from the remote';
		const page = await open('/settings', {
			handlers: {
				check_for_updates: `() => { throw ${JSON.stringify(release)}; }`,
				diagnose_update_error: `() => ${JSON.stringify(`${release}\ndebug: ReleaseNotFound\ncaused by [0]: name look-up failed for https://updates.example/latest.json: Host not found\n  debug: Https { step: "name look-up", error: "asio.netdb:1", timed_out: false }`)}`
			}
		});
		await page.getByRole('heading', { name: 'Update check failed' }).waitFor();
		expect(await page.getByText('This install is current').count()).toBe(0);
		expect(await page.locator('.update-text').innerText()).toBe(
			`Qova Tessel could not reach the update service: this computer seems to be offline, or its network could not find the service.\n\n${release}\nname look-up failed for https://updates.example/latest.json: Host not found`
		);
		await page.screenshot({ path: screenshotPath('settings-update-failed'), fullPage: true });
		await page.context().close();
	});
});

describe('virtual devices page', () => {
	it('clamps channel input, names new devices by count, saves then applies, and tracks changes', async () => {
		const page = await open('/virtual-devices', {
			stores: { 'virtual-devices.json': { devices: [{ id: 'abcdefgh1234', name: 'Stream' }] } }
		});
		await page.getByRole('textbox', { name: 'Device name' }).waitFor();
		expect(await page.getByText('Changes not applied').count()).toBe(0);
		const channels = page.getByRole('spinbutton', { name: 'Channels' });
		for (const [typed, expected] of [
			['0', '2'],
			['-5', '1'],
			['300', '256'],
			['7.6', '8']
		]) {
			await channels.fill(typed);
			await channels.press('Enter');
			await page.waitForFunction((want) => (document.querySelector('input[aria-label="Channels"]') as HTMLInputElement).value === want, expected);
		}
		expect(await page.getByRole('button', { name: 'More channels' }).isDisabled()).toBe(false);
		await page.getByText('Changes not applied').waitFor();
		await page.getByRole('button', { name: 'Add device' }).click();
		await page.getByRole('button', { name: 'Remove device' }).first().click();
		await page.getByRole('button', { name: 'Add device' }).click();
		const names = await page.getByRole('textbox', { name: 'Device name' }).evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value));
		expect(names).toEqual(['Device 2', 'Device 2']);
		await page.screenshot({ path: screenshotPath('virtual-devices'), fullPage: true });
		await page.getByRole('button', { name: 'Apply' }).click();
		await page.getByText('Changes not applied').waitFor({ state: 'detached' });
		const [apply] = await fakeCalls(page, 'apply_virtual_devices');
		expect((apply.args.devices as { name: string }[]).map((d) => d.name)).toEqual(['Device 2', 'Device 2']);
		expect(((await savedFile(page, 'virtual-devices.json'))!.devices as unknown[]).length).toBe(2);
		await page.context().close();
	});

	it('keeps the saved list and the notice when applying fails, and shows only the notice on Windows', async () => {
		const page = await open('/virtual-devices', { handlers: { apply_virtual_devices: `() => { throw 'pactl refused the sink'; }` } });
		await page.getByText('No virtual devices. Add one above.').waitFor();
		expect(await page.getByText('Audio Server Plugin').count()).toBe(0);
		await page.getByRole('button', { name: 'Add device' }).click();
		await page.getByRole('button', { name: 'Apply' }).click();
		await page.getByRole('alert').filter({ hasText: 'pactl refused the sink' }).waitFor();
		await page.getByText('Changes not applied').waitFor();
		expect(((await savedFile(page, 'virtual-devices.json'))!.devices as unknown[]).length).toBe(1);
		await page.context().close();

		const windows = await open('/virtual-devices', { platform: 'windows', handlers: { virtual_driver_status: `() => ({ installed: false, needsUpdate: false })` } });
		await windows.getByText('Virtual devices are not supported on Windows.').waitFor();
		expect(await windows.getByRole('button', { name: 'Add device' }).count()).toBe(0);
		expect(await windows.getByRole('button', { name: 'Apply' }).count()).toBe(0);
		await windows.context().close();
	});
});

describe('crash dialog and log console', () => {
	it('shows the last crash of earlier runs, then a live panic in its place, with an 80-character issue title', async () => {
		const long = 'x'.repeat(200);
		const page = await open('/', {
			handlers: {
				take_crash_reports: `() => [{ message: 'first', backtrace: '', thread: 'audio', ts: 1000, version: '0.5.16' }, { message: 'second crash', backtrace: '0: main', thread: 'audio', ts: 1700000000000, version: '0.5.16' }]`
			}
		});
		const dialog = page.getByRole('dialog', { name: 'Qova Tessel crashed last time' });
		await dialog.getByTestId('crash-message').filter({ hasText: 'second crash' }).waitFor();
		await dialog.getByText('The app closed unexpectedly during your previous session. Reporting this helps us fix it.').waitFor();
		await page.screenshot({ path: screenshotPath('crash-dialog') });

		await emit(page, 'error://panic', { message: `${long}\nsecond line`, backtrace: 'bt', thread: 'meter-tick', ts: 5, version: '0.5.16' });
		const live = page.getByRole('dialog', { name: 'Something went wrong' });
		await live.getByText('Please report this so we can fix it.').waitFor();
		await live.getByRole('button', { name: 'Report on GitHub' }).click();
		const [opened] = await facilityCalls(page, 'plugin:opener|open_url');
		const url = new URL(opened.args.url as string);
		expect(url.pathname).toBe('/Orvane/qova-tessel/issues/new');
		expect(url.searchParams.get('template')).toBe('crash.yml');
		expect(url.searchParams.get('title')).toBe(`[crash] ${'x'.repeat(80)}`);
		const body = url.searchParams.get('body')!;
		expect(body.split('\n').slice(0, 4)).toEqual([
			'## Diagnostic info',
			'- **App:** Qova Tessel 0.5.16 (desktop shell 0.1.0)',
			'- **OS:** Linux 6.1.0 (x86_64)',
			'- **Source:** nativePanic (thread: meter-tick)'
		]);
		expect(body).toContain('**Stack:**\n```\nbt\n```');
		await live.getByRole('button', { name: 'Dismiss' }).click();
		await live.waitFor({ state: 'detached' });
		await page.context().close();
	});

	it('opens with Ctrl+Shift+L, polls the native ring every second, merges console lines and filters them', async () => {
		const page = await open('/', {
			clock: true,
			handlers: {
				get_logs: `() => { window.testState.polls = (window.testState.polls ?? 0) + 1; return [{ at: 1, level: 'INFO', target: 'qova_tessel_lib::commands', message: 'starting pipeline pipeline_id=abc' }, { at: 2, level: 'WARN', target: 'qova_tessel_lib::audio', message: 'speaker lost' }]; }`
			}
		});
		await page.evaluate(() => console.error(new TypeError('broken thing')));
		await page.keyboard.press('Control+Shift+L');
		const consoleDialog = page.getByRole('dialog', { name: 'Logs' });
		await consoleDialog.getByText('speaker lost').waitFor();
		await consoleDialog.getByText('TypeError: broken thing').waitFor();
		const polls = () => page.evaluate(() => (window as unknown as { testState: { polls: number } }).testState.polls);
		const before = await polls();
		await page.clock.runFor(3000);
		expect((await polls()) - before).toBe(3);
		expect(await consoleDialog.locator('em').first().innerText()).toBe('pipeline_id');
		await consoleDialog.getByRole('button', { name: 'WARN' }).click();
		expect(await consoleDialog.getByTestId('log-count').innerText()).toBe('1');
		await consoleDialog.getByRole('button', { name: 'ALL' }).click();
		await consoleDialog.getByRole('searchbox', { name: 'Filter' }).fill('  COMMANDS ');
		expect(await consoleDialog.getByTestId('log-count').innerText()).toBe('1');
		await consoleDialog.getByRole('searchbox', { name: 'Filter' }).fill('');
		await page.screenshot({ path: screenshotPath('log-console') });
		await page.keyboard.press('Control+Shift+L');
		await consoleDialog.waitFor({ state: 'detached' });
		const after = await polls();
		await page.clock.runFor(3000);
		expect(await polls()).toBe(after);
		await page.context().close();
	});
});

describe('guide, preview and error pages', () => {
	it('plays the four guide clips muted and looped', async () => {
		const page = await open('/wiki');
		const videos = page.locator('video');
		expect(await videos.count()).toBe(4);
		// A clip plays once it is on screen.
		for (let i = 0; i < 4; i++) {
			await videos.nth(i).scrollIntoViewIfNeeded();
			await videos.nth(i).evaluate((v: HTMLVideoElement) => new Promise((done) => (v.currentTime > 0 && !v.paused ? done(null) : v.addEventListener('timeupdate', done, { once: true }))));
		}
		await page.locator('h1').scrollIntoViewIfNeeded();
		const states = await videos.evaluateAll((list) => list.map((v) => ({ muted: (v as HTMLVideoElement).muted, loop: (v as HTMLVideoElement).loop, src: (v as HTMLVideoElement).currentSrc, clip: (v as HTMLVideoElement).dataset.clip })));
		// Each plays from a blob of its fetched clip (the desktop web view's player takes no other address of ours).
		for (const state of states) expect(state).toMatchObject({ muted: true, loop: true, src: expect.stringMatching(/^blob:/), clip: expect.stringMatching(/^\/wiki\/\w+\.(mp4|webm)$/) });
		expect(await page.getByRole('navigation', { name: 'Guide links' }).getByRole('link').allInnerTexts()).toEqual(['Pipelines', 'Virtual devices', 'Wiki', 'Settings']);
		await page.screenshot({ path: screenshotPath('guide') });
		await page.context().close();
	});

	it('draws every node kind on the simulated core and moves its meters with the synthetic audio', async () => {
		const page = await open('/preview', { clock: true });
		expect(await page.locator('[data-node-kind]').count()).toBe(28);
		const momentary = () => page.locator('[data-node-kind="lufsMeter"] [data-testid="readout"]').innerText();
		await page.clock.runFor(400);
		const first = await momentary();
		await page.clock.runFor(4000);
		expect(await momentary()).not.toBe(first);
		expect(await page.locator('[data-node-kind="levelMeter"] [data-testid="readout"]').innerText()).toMatch(/dB · .* dB/);
		expect(await page.locator('[data-node-kind="microphone"]').innerText()).toContain('qova-tessel');
		await page.screenshot({ path: screenshotPath('preview') });
		await page.context().close();
	});

	it('shows the status and the router message for an unknown route', async () => {
		const page = await open('/no-such-page');
		await page.getByRole('heading', { name: '404' }).waitFor();
		await page.getByText('Not Found').waitFor();
		await page.screenshot({ path: screenshotPath('error-404') });
		await page.context().close();
	});
});
