// A small W3C WebDriver client for WebKitWebDriver (Debian's webkit2gtk-driver), which starts the real application
// as its browser and drives the main window's web view: the places of elements found by CSS and text, scripts,
// reloads and closing the window. The end-to-end run in the real window uses it; its clicks, drags and keys go
// through the X server, as a person's do.
import { spawn, type ChildProcess } from 'node:child_process';
import { createServer } from 'node:net';

export const WEBDRIVER = process.env.TESSEL_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';

export type Box = { x: number; y: number; width: number; height: number };

/** The middle of a box. */
export const centre = (box: Box) => ({ x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) });

function freePort(): Promise<number> {
	return new Promise((resolve, reject) => {
		const server = createServer();
		server.once('error', reject);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address() as { port: number };
			server.close(() => resolve(port));
		});
	});
}

/** Polls `probe` until it answers a truthy value; fails with `what` after `timeout` ms. */
export async function waitFor<T>(probe: () => Promise<T>, what: string, timeout = 20_000): Promise<NonNullable<T>> {
	const deadline = Date.now() + timeout;
	let last: unknown;
	for (;;) {
		try {
			const value = await probe();
			if (value) return value as NonNullable<T>;
		} catch (error) {
			last = error;
		}
		if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
		await new Promise((resolve) => setTimeout(resolve, 100));
	}
}

export class WebDriverError extends Error {}

/** The driver process; its output (and the application's, which it starts) is kept for failure messages. */
export class WebDriver {
	output = '';
	private constructor(
		private readonly child: ChildProcess,
		readonly url: string,
		/** The X display the application's window opens on. */
		readonly display: string | undefined
	) {
		child.stdout!.on('data', (chunk) => (this.output += chunk));
		child.stderr!.on('data', (chunk) => (this.output += chunk));
	}

	static async start(env: NodeJS.ProcessEnv): Promise<WebDriver> {
		const port = await freePort();
		const child = spawn(WEBDRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
		const driver = new WebDriver(child, `http://127.0.0.1:${port}`, env.DISPLAY);
		await waitFor(
			async () => child.exitCode === null && ((await (await fetch(`${driver.url}/status`)).json()) as { value: { ready: boolean } }).value.ready,
			'WebKitWebDriver to be ready'
		);
		return driver;
	}

	async request(method: string, path: string, body?: unknown): Promise<unknown> {
		const response = await fetch(this.url + path, {
			method,
			signal: AbortSignal.timeout(60_000),
			headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
			body: body === undefined ? undefined : JSON.stringify(body)
		});
		const answer = (await response.json()) as { value: unknown };
		if (!response.ok) {
			const failure = answer.value as { error?: string; message?: string };
			throw new WebDriverError(`${method} ${path}: ${failure.error}: ${failure.message}`);
		}
		return answer.value;
	}

	/** A session whose browser is `binary`, started by the driver with the driver's environment. */
	async session(binary: string): Promise<Session> {
		const value = (await this.request('POST', '/session', {
			capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } }
		})) as { sessionId: string };
		return new Session(this, value.sessionId);
	}

	async stop(): Promise<void> {
		if (this.child.exitCode !== null) return;
		const ended = new Promise((done) => this.child.once('exit', done));
		this.child.kill('SIGTERM');
		await ended;
	}
}

export class Session {
	constructor(
		private readonly driver: WebDriver,
		readonly id: string
	) {}

	/** The X display of the session's window. */
	get display(): string | undefined {
		return this.driver.display;
	}

	private call(method: string, path: string, body?: unknown) {
		return this.driver.request(method, `/session/${this.id}${path}`, body);
	}

	/** Runs `script` (a function body; arguments in `arguments`) in the page and answers its (awaited) result. */
	execute<T>(script: string, ...args: unknown[]): Promise<T> {
		return this.call('POST', '/execute/async', {
			script: `const done = arguments[arguments.length - 1];
				Promise.resolve((function () { ${script} }).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
					.then(done, (error) => done({ __error: String(error) }));`,
			args
		}).then((value) => {
			const failure = value as { __error?: string } | null;
			if (failure && typeof failure === 'object' && failure.__error) throw new WebDriverError(failure.__error);
			return value as T;
		});
	}

	/**
	 * The viewport box of the first element matching `css` (and whose text, aria-label or title is `text`, when
	 * given), brought into view first; null when there is none. Found afresh each time, as the page re-renders.
	 */
	box(css: string, text?: string): Promise<Box | null> {
		return this.execute<Box | null>(
			`const [css, text] = arguments;
			const el = [...document.querySelectorAll(css)].find((el) => text === null ||
				[el.textContent, el.getAttribute('aria-label'), el.getAttribute('title')].some((t) => t && t.trim() === text));
			if (!el) return null;
			el.scrollIntoView({ block: 'nearest' });
			const r = el.getBoundingClientRect();
			return { x: r.x, y: r.y, width: r.width, height: r.height };`,
			css,
			text ?? null
		);
	}

	/** Waits for an element matching `css` (with `text`, when given) and answers its box. */
	waitBox(css: string, text?: string, timeout?: number): Promise<Box> {
		return waitFor(() => this.box(css, text), text === undefined ? css : `${css} "${text}"`, timeout);
	}

	refresh(): Promise<unknown> {
		return this.call('POST', '/refresh', {});
	}

	async url(): Promise<string> {
		return (await this.call('GET', '/url')) as string;
	}

	/** Closes the window as its user would; the application ends with it. */
	closeWindow(): Promise<unknown> {
		return this.call('DELETE', '/window');
	}

	end(): Promise<unknown> {
		return this.call('DELETE', '');
	}
}
