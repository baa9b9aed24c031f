// Serves the built front-end (ui/build) on 127.0.0.1 the way the shell does: files by path, every other path
// answered with index.html so the client router takes over. Used by the page tests, the contract run and the
// budget script.
import { createServer, type Server } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';

const types: Record<string, string> = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript',
	'.css': 'text/css',
	'.json': 'application/json',
	'.png': 'image/png',
	'.svg': 'image/svg+xml',
	'.woff': 'font/woff',
	'.woff2': 'font/woff2',
	'.mp4': 'video/mp4',
	'.webm': 'video/webm'
};

export const BUILD_DIR = resolve(import.meta.dirname, '../../build');

export interface StaticServer {
	origin: string;
	close(): Promise<void>;
}

export async function serveBuild(root = BUILD_DIR): Promise<StaticServer> {
	const server: Server = createServer(async (request, response) => {
		const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname));
		let file = join(root, path);
		if (!file.startsWith(root) || !(await stat(file).then((s) => s.isFile(), () => false))) file = join(root, 'index.html');
		try {
			const body = await readFile(file);
			response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
			response.end(body);
		} catch {
			response.writeHead(500).end();
		}
	});
	await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
	const address = server.address();
	const port = typeof address === 'object' && address ? address.port : 0;
	return {
		origin: `http://127.0.0.1:${port}`,
		close: () => new Promise((done) => server.close(() => done()))
	};
}
