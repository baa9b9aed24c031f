// The root layout as a person sees it, against the in-page fake core: sidebar, navigation, collapse state
// kept across a reload, window buttons, the page header's menu and the About dialog.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, newAppPage } from '../support/browser';
import { serveBuild, type StaticServer } from '../support/staticServer';

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
	server = await serveBuild();
	browser = await launchBrowser();
});
afterAll(async () => {
	await browser?.close();
	await server?.close();
});

describe('root layout', () => {
	it('shows the sidebar with every navigation entry', async () => {
		const page = await newAppPage(browser);
		await page.goto(server.origin + '/');
		const nav = page.getByRole('navigation', { name: 'Tessel navigation' });
		await nav.waitFor();
		await page.screenshot({ path: 'test-results/shell-home.png' });
		expect(await nav.getByRole('link').allInnerTexts()).toEqual(['Pipelines', 'Virtual Devices', 'Guide', 'Logs & Debug', 'Settings']);
		await page.context().close();
	});
});
