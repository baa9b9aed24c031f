// Starts Debian's chromium headless through playwright-core (no browser download) with the flags this closed
// network needs, and opens pages of the built app against the in-page fake core.
import { chromium, type Browser, type Page } from 'playwright-core';

export const CHROMIUM = process.env.TESSEL_CHROMIUM ?? '/usr/bin/chromium';

export function launchBrowser(): Promise<Browser> {
	return chromium.launch({
		executablePath: CHROMIUM,
		args: [
			'--no-sandbox',
			'--disable-gpu',
			'--disable-quic',
			'--no-first-run',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync',
			'--disable-dev-shm-usage'
		]
	});
}

/**
 * A new page whose fake core is scripted by `script`, a function run in the page before any app code; it
 * receives `arg` and sets `window.__TESSEL_FAKE_CORE__`.
 */
export async function newAppPage<A>(browser: Browser, script?: (arg: A) => void, arg?: A, viewport = { width: 1200, height: 800 }): Promise<Page> {
	const context = await browser.newContext({ viewport });
	const page = await context.newPage();
	if (script) await page.addInitScript(script as (arg: unknown) => void, arg);
	else await page.addInitScript(() => ((window as unknown as { __TESSEL_FAKE_CORE__: object }).__TESSEL_FAKE_CORE__ = {}));
	return page;
}
