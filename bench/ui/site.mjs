// What the page benches share: the production build served on a loopback port (every unknown path answers the
// single-page shell, as the application's own scheme handler does) and Debian's headless chromium.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve } from 'node:path';

export const ui = resolve(import.meta.dirname, '../../ui');
// TESSEL_UI_BUILD serves another build (an earlier one, to compare in one run).
export const build = resolve(process.env.TESSEL_UI_BUILD ?? join(ui, 'build'));
// TESSEL_UI_COMPARE names a second build that a bench measures beside the first, turn by turn.
export const builds = [build, ...(process.env.TESSEL_UI_COMPARE ? [resolve(process.env.TESSEL_UI_COMPARE)] : [])];
const { chromium } = createRequire(join(ui, 'package.json'))('playwright-core');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json' };

/** Serves `root` on a loopback port; resolves to the server. */
async function serve(root) {
	const server = createServer(async (req, res) => {
		let file = join(root, normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
		if (!file.startsWith(root) || !(await stat(file).then((s) => s.isFile(), () => false))) file = join(root, 'index.html');
		res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
		res.end(await readFile(file));
	});
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	return server;
}

/**
 * Serves the build (and the compared one, `origins[1]`, when TESSEL_UI_COMPARE is set) and starts chromium;
 * `close()` ends them.
 */
export async function openSite() {
	const servers = await Promise.all(builds.map(serve));
	const origins = servers.map((server) => `http://127.0.0.1:${server.address().port}`);
	const browser = await chromium.launch({
		executablePath: process.env.TESSEL_CHROMIUM ?? '/usr/bin/chromium',
		args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync']
	});
	return {
		origin: origins[0],
		origins,
		browser,
		async close() {
			await browser.close();
			for (const server of servers) server.close();
		}
	};
}
