// What the page benches share: the production build served on a loopback port (every unknown path answers the
// single-page shell, as the application's own scheme handler does) and Debian's headless chromium.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve } from 'node:path';

export const ui = resolve(import.meta.dirname, '../../ui');
// TESSEL_UI_BUILD serves another build (an earlier one, to compare in one run).
export const build = resolve(process.env.TESSEL_UI_BUILD ?? join(ui, 'build'));
const { chromium } = createRequire(join(ui, 'package.json'))('playwright-core');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json' };

/** Serves ui/build and starts chromium; `close()` ends both. */
export async function openSite() {
	const server = createServer(async (req, res) => {
		let file = join(build, normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
		if (!file.startsWith(build) || !(await stat(file).then((s) => s.isFile(), () => false))) file = join(build, 'index.html');
		res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
		res.end(await readFile(file));
	});
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	const browser = await chromium.launch({
		executablePath: process.env.TESSEL_CHROMIUM ?? '/usr/bin/chromium',
		args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync']
	});
	return {
		origin: `http://127.0.0.1:${server.address().port}`,
		browser,
		async close() {
			await browser.close();
			server.close();
		}
	};
}
