// Debian's headless chromium for the test peers (through playwright-core from ui/): the flags every WebRTC test
// peer runs with, and its report of events on standard output, one JSON line each.
import { createRequire } from 'node:module';
import { join } from 'node:path';

export const say = (event, payload) => process.stdout.write(JSON.stringify({ event, payload }) + '\n');

export const playwrightChromium = (uiDir) => createRequire(join(uiDir, 'package.json'))('playwright-core').chromium;

// Debian's chromium with every peer's flags; `extra` are further flags.
export const peerLaunchOptions = (extra = []) => ({
	executablePath: process.env.TESSEL_CHROMIUM ?? '/usr/bin/chromium',
	// Host candidates carry their addresses (not ".local" names, which the other side drops).
	args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
		'--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns', ...extra]
});

// A browser whose page has window.report(event, payload) wired to say(); `extra` are further flags.
export async function launchPeer(uiDir, extra = []) {
	const browser = await playwrightChromium(uiDir).launch(peerLaunchOptions(extra));
	const page = await browser.newPage();
	await page.exposeFunction('report', (event, payload) => say(event, payload));
	return { browser, page };
}
