// The text-to-speech panel on the in-page fake core: signed out it only shows the sign-in hint; signed in it
// lists the team's events, keeps the stored language one the event offers, and while a pipeline runs shows
// the stream's status, taking live reports of its own event and language only.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { chooseListOption, emit, fakeCalls, openPage, pressListOption, screenshotPath, storedPipeline, usePageRun } from '../support/pages';

const run = usePageRun();

const signedIn = `() => ({
	phase: 'signed_in',
	user: { id: 'u1', name: 'Ann Example', email: 'ann@example.com' },
	organization: { id: 'org1', name: 'Acme', slug: 'acme' },
	teams: [{ id: 't1', name: 'Studio', role: 'member' }],
	selectedTeamId: 't1'
})`;

const events = `() => [
	{ id: 'keynote', name: 'Keynote', languages: [{ code: 'en-US', label: 'English' }, { code: 'en_us', label: 'English again' }, { code: 'auto', label: 'Auto' }, { code: 'es-419', label: 'Spanish' }], provider: 'Acme Voice', isLive: true, ready: true, readinessMessage: null, defaultLanguage: null },
	{ id: 'panel', name: 'Panel', languages: [{ code: 'fr', label: 'French' }], provider: null, isLive: false, ready: false, readinessMessage: 'Starts at noon', defaultLanguage: 'fr' }
]`;

async function openTts(data: Record<string, unknown>, handlers: Record<string, string> = {}): Promise<Page> {
	const record = storedPipeline('p', 'Speech', [{ id: 'tts', kind: 'tts', position: { x: 60, y: 60 }, data }]);
	// Signed in, the pipeline belongs to the team's workspace, which the shell opens on its list.
	const scope = handlers.auth_status ? { 'pipelineScope:p': { organizationId: 'org1', teamId: 't1' } } : {};
	const page = await openPage(run.browser, run.server.origin, handlers.auth_status ? '/' : '/pipelines/p', {
		stores: { 'pipelines.json': { 'pipeline:p': record, ...scope } },
		handlers
	});
	if (handlers.auth_status) await page.getByText('Speech', { exact: true }).click();
	await page.getByRole('region', { name: 'Flow editor' }).waitFor();
	return page;
}

const node = (page: Page) => page.locator('.svelte-flow__node[data-id="tts"]');

const nodeData = async (page: Page) =>
	(
		(await page.evaluate(() => (window as unknown as { __tesselTest: { editor(o: string): unknown } }).__tesselTest.editor('getSnapshot'))) as {
			nodes: { id: string; data: Record<string, unknown> }[];
		}
	).nodes.find((n) => n.id === 'tts')!.data;

describe('text-to-speech panel', () => {
	it('shows only the sign-in hint while signed out', async () => {
		const page = await openTts({ eventId: null, language: null });
		await node(page).getByText('Sign in to start audio or connect to a live session.').waitFor();
		expect(await node(page).getByRole('button', { name: 'Refresh live events' }).isDisabled()).toBe(true);
		expect(await fakeCalls(page, 'tts_events')).toEqual([]);
		expect(await node(page).getByTestId('tts-state').textContent()).toBe('Idle');
		await page.context().close();
	});

	it('keeps the language valid for the event and follows the stream of its own event and language', async () => {
		const status = `(args) => ({ eventId: args.eventId, language: args.language, state: 'streaming', provider: null, message: null, firstMediaToSourceDspMs: null, latestOutputJitterDepthMs: 0, latestOutputJitterTargetMs: 0, aggregateOutputUnderruns: 0 })`;
		const page = await openTts({ eventId: 'keynote', language: 'de' }, { auth_status: signedIn, tts_events: events, tts_stream_status: status });
		const tts = node(page);
		await expect.poll(async () => (await nodeData(page)).language).toBe('en-us');
		await tts.getByRole('button', { name: 'English (en-US)' }).waitFor();
		await tts.getByText('Provider: Acme Voice').waitFor();

		await tts.getByRole('button', { name: 'English (en-US)' }).click();
		expect((await tts.getByRole('option').allTextContents()).map((t) => t.trim())).toEqual(['— Clear selection —', 'English (en-US)', 'Spanish (es-419)']);
		// Pressed once the list has grown in (a press while it flies in can miss), and the list gone before another opens.
		await pressListOption(page, '— Clear selection —');
		await page.locator('.list-box').waitFor({ state: 'detached' });
		expect((await nodeData(page)).language).toBe('en-us');

		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await expect.poll(() => tts.getByTestId('tts-state').textContent()).toBe('Streaming');
		expect((await fakeCalls(page, 'tts_stream_status')).map((c) => c.args)).toEqual([{ eventId: 'keynote', language: 'en-us' }]);
		const report = { eventId: 'keynote', state: 'error', provider: 'Backup', message: 'stream lost', firstMediaToSourceDspMs: 14, latestOutputJitterDepthMs: 40, latestOutputJitterTargetMs: 60, aggregateOutputUnderruns: 2 };
		await emit(page, 'audio://tts_status', { ...report, language: 'es-419' });
		await emit(page, 'audio://tts_status', { ...report, language: 'en-us' });
		await expect.poll(() => tts.getByTestId('tts-state').textContent()).toBe('Error');
		expect(await tts.getByTestId('tts-diagnostics').textContent()).toBe('Latest tap jitter 40/60 ms · 2 aggregate underruns · Source DSP 14 ms');
		expect(await tts.getByTestId('tts-message').textContent()).toBe('stream lost');
		await tts.getByText('Provider: Backup').waitFor();
		await page.screenshot({ path: screenshotPath('panel-tts') });

		await tts.getByRole('button', { name: 'Keynote' }).click();
		await chooseListOption(page, 'Panel', /Panel \(offline\)/);
		await expect.poll(() => nodeData(page)).toEqual({ eventId: 'panel', language: 'fr' });
		await tts.getByText('Starts at noon').waitFor();
		await page.context().close();
	});
});
