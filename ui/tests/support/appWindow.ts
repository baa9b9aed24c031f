// The real application for the runs in its window: a private PulseAudio server, a home folder of its own (with
// store files written before the start when a run needs them), WebKitWebDriver starting the program with
// TESSEL_AUTOMATION=1, and the X server's pointer and keys through xdotool, with clicks, drags and drag and drop
// as a hand makes them. Screenshots are taken of the whole X screen into TESSEL_SCREENSHOT_DIR. A run uses the X
// display of the environment (DISPLAY) or one it is given, so two applications can each have a screen of their
// own; the helpers that take a session act on that session's display. The window suites under tests/window use it.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startPulseServer, type PulseServer } from './pulseServer';
import { centre, WebDriver, waitFor, type Session } from './webDriver';

export const app = process.env.TESSEL_APP;
export const screenshots = process.env.TESSEL_SCREENSHOT_DIR ?? 'test-results/real-window';

export type Point = { x: number; y: number };

export interface AppRun {
	pulse: PulseServer;
	driver: WebDriver;
	home: string;
	/** The application's store folder ($XDG_DATA_HOME/app.qova.tessel). */
	storeDir: string;
}

/**
 * Starts PulseAudio and the driver; `sine` and `tone` (its frequency; `toneLevel` its peak in dBFS) add the server's
 * sine and tone sources, `stores` are store files (name to content) the application finds at start, `env` further
 * variables of its environment, `display` the X display its window opens on.
 */
export async function startAppRun(
	options: { sine?: boolean; tone?: number; toneLevel?: number; stores?: Record<string, unknown>; env?: NodeJS.ProcessEnv; display?: string } = {}
): Promise<AppRun> {
	mkdirSync(screenshots, { recursive: true });
	const pulse = await startPulseServer({ sine: options.sine, tone: options.tone, toneLevel: options.toneLevel });
	const home = mkdtempSync(join(tmpdir(), 'tessel-window-'));
	const env: NodeJS.ProcessEnv = {
		...pulse.env,
		HOME: home,
		XDG_DATA_HOME: join(home, 'data'),
		XDG_CONFIG_HOME: join(home, 'config'),
		XDG_CACHE_HOME: join(home, 'cache'),
		XDG_RUNTIME_DIR: join(home, 'runtime'),
		GDK_BACKEND: 'x11',
		NO_AT_BRIDGE: '1',
		NO_COLOR: '1',
		TESSEL_AUTOMATION: '1',
		...(options.display ? { DISPLAY: options.display } : {}),
		...options.env
	};
	for (const name of ['WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'TESSEL_FRONTEND_DIR']) delete env[name];
	for (const sub of ['data', 'config', 'cache', 'runtime']) mkdirSync(join(home, sub), { recursive: true, mode: 0o700 });
	const storeDir = join(home, 'data', 'app.qova.tessel');
	mkdirSync(storeDir, { recursive: true });
	for (const [name, content] of Object.entries(options.stores ?? {})) writeFileSync(join(storeDir, name), JSON.stringify(content));
	const driver = await WebDriver.start(env);
	return { pulse, driver, home, storeDir };
}

/** Keeps the application's log (the driver's output) beside the screenshots as `log`, then ends everything. */
export async function stopAppRun(run: Partial<AppRun> | undefined, log = 'application.log'): Promise<void> {
	if (run?.driver) writeFileSync(join(screenshots, log), run.driver.output);
	await run?.driver?.stop();
	await run?.pulse?.stop();
	if (run?.home) rmSync(run.home, { recursive: true, force: true });
}

/** xdotool on `display` (the environment's by default). */
export const xdotool = (args: string[], display = process.env.DISPLAY) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } }).toString();

/** The X server's whole screen as the person sees it, the window and what lies open over it. */
export function grab(name: string, display = process.env.DISPLAY): void {
	execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', display!, '-frames:v', '1', join(screenshots, `${name}.png`)]);
}

/** A screenshot once the page has painted; each step is also named on standard error, so a failing run tells how far it came. */
export async function shot(session: Session, name: string): Promise<void> {
	process.stderr.write(`real window: ${name}\n`);
	await session.execute(`return new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(() => painted(true))));`);
	grab(name, session.display);
}

/** The main window's place on the screen of `display`: the page's viewport starts there (the window has no frame). */
export function windowOrigin(display = process.env.DISPLAY): Point {
	for (const id of xdotool(['search', '--onlyvisible', '--name', '^Qova Tessel$'], display).split(/\s+/).filter(Boolean)) {
		if (!execFileSync('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env: { ...process.env, DISPLAY: display } }).toString().includes('"main"')) continue;
		const match = /Position: (-?\d+),(-?\d+)/.exec(xdotool(['getwindowgeometry', id], display));
		if (match) return { x: Number(match[1]), y: Number(match[2]) };
	}
	throw new Error('the main window is not on the screen');
}

/**
 * A click of the X server's pointer at a point of the page, with `key` held when given. The toolkit may still be
 * finishing a drag and drop that has just ended and then drops the next click unseen: the click waits for the page
 * to see it (its `click`, or only its press where the press itself acts) and is made once more if it never does.
 */
export async function clickAt(session: Session, at: Point, options: { key?: string; seen?: 'click' | 'pointerdown' } = {}): Promise<void> {
	const { key, seen = 'click' } = options;
	await session.execute(`
		if (window.__seen === undefined) {
			window.__seen = { click: 0, pointerdown: 0 };
			for (const type of ['click', 'pointerdown']) document.addEventListener(type, () => window.__seen[type]++, true);
		}`);
	const origin = windowOrigin(session.display);
	const before = await session.execute<number>(`return window.__seen[arguments[0]];`, seen);
	const click = [...(key ? ['keydown', key] : []), 'mousemove', String(origin.x + at.x), String(origin.y + at.y), 'sleep', '0.05', 'click', '1', ...(key ? ['keyup', key] : [])];
	for (let attempt = 0; attempt < 2; attempt++) {
		xdotool(click, session.display);
		const arrived = await waitFor(() => session.execute<boolean>(`return window.__seen[arguments[0]] > arguments[1];`, seen, before), 'the page to see the click', 5000).catch(() => false);
		if (arrived) return;
	}
	throw new Error(`a click at ${JSON.stringify(at)} never reached the page`);
}

/** A click on the middle of the element matching `css` (and `text`), once it is there. */
export async function press(session: Session, css: string, text?: string): Promise<void> {
	await clickAt(session, centre(await session.waitBox(css, text)));
}

/**
 * A drag with the X server's own pointer, as a hand makes it, between two points of the page. The palette's entries
 * are dragged with the web view's drag and drop, which the toolkit runs on the window system's pointer events (the
 * driver's synthetic pointer does not reach it); every gesture here goes the same way.
 */
export function pointerDrag(session: Session, from: Point, to: Point): void {
	const origin = windowOrigin(session.display);
	const steps: string[] = ['mousemove', String(origin.x + from.x), String(origin.y + from.y), 'sleep', '0.05', 'mousedown', '1'];
	for (let i = 1; i <= 10; i++) {
		const px = origin.x + from.x + ((to.x - from.x) * i) / 10;
		const py = origin.y + from.y + ((to.y - from.y) * i) / 10;
		steps.push('sleep', '0.03', 'mousemove', String(Math.round(px)), String(Math.round(py)));
	}
	steps.push('sleep', '0.1', 'mouseup', '1');
	xdotool(steps, session.display);
}

/**
 * Drags a palette entry onto the canvas with the X server's pointer. The toolkit's drag and drop starts a moment
 * after the press and the first moves (the page decides, then the toolkit takes the pointer), and the drop is only
 * taken where the page has seen the drag arrive: each stage waits for the page to report it.
 */
export async function dragAndDrop(session: Session, from: Point, to: Point): Promise<void> {
	await session.execute(`
		if (!window.__drag) {
			document.addEventListener('dragstart', () => (window.__drag.started = true), true);
			document.addEventListener('dragover', (event) => (window.__drag.at = { x: event.clientX, y: event.clientY }), true);
		}
		window.__drag = { started: false, at: null };`);
	const origin = windowOrigin(session.display);
	const screen = (p: Point, dx = 0) => [String(origin.x + p.x + dx), String(origin.y + p.y)];
	const x = (args: string[]) => xdotool(args, session.display);
	x(['mousemove', ...screen(from), 'sleep', '0.05', 'mousedown', '1', 'sleep', '0.05', 'mousemove', ...screen(from, 6), 'sleep', '0.05', 'mousemove', ...screen(from, 12)]);
	await waitFor(() => session.execute<boolean>(`return window.__drag.started;`), 'the drag to start');
	const steps: string[] = [];
	for (let i = 1; i <= 10; i++) steps.push('sleep', '0.03', 'mousemove', ...screen({ x: Math.round(from.x + ((to.x - from.x) * i) / 10), y: Math.round(from.y + ((to.y - from.y) * i) / 10) }));
	x(steps);
	// The toolkit sends the drop target one position at a time and may still owe the last one: a pointer that
	// stands still is nudged by a pixel and back until the page has seen it there.
	let nudge = 0;
	await waitFor(async () => {
		const at = await session.execute<Point | null>(`return window.__drag.at;`);
		if (at !== null && Math.abs(at.x - to.x) <= 2 && Math.abs(at.y - to.y) <= 2) return true;
		x(['mousemove', ...screen(to, ++nudge % 2)]);
		return false;
	}, `the drag to reach the drop point ${JSON.stringify(to)}`).catch(async (error) => {
		throw new Error(`${error.message}; it was last seen at ${JSON.stringify(await session.execute(`return window.__drag.at;`))}`);
	});
	x(['mouseup', '1']);
}

/** A session of the application (`program`, the build's by default), once its main window shows the pipeline list. */
export async function startedSession(driver: WebDriver, program = app!): Promise<Session> {
	const session = await driver.session(program);
	// The page runs from the start; the main window appears once the splash has closed.
	await waitFor(() => session.execute<boolean>(`return document.visibilityState === 'visible' && !!document.querySelector('h1.page-title');`), 'the main window and its pipeline list', 30_000);
	return session;
}

/** The stored pipeline `id` opened from the pipeline list, as a person does (back to the list first when needed). */
export async function openPipeline(session: Session, id: string): Promise<void> {
	if ((await session.url()).includes('/pipelines/')) await press(session, 'a.back');
	await session.waitBox('h1.page-title', 'Pipelines');
	await press(session, `[data-pipeline="${id}"] a.main`);
	await waitFor(async () => (await session.url()).endsWith(`/pipelines/${id}`), `the pipeline ${id} to open`);
	await session.waitBox('[aria-label="Flow editor"]');
	await canvasAtRest(session);
}

/** Every node of the open editor drawn by its panel, a node card's or a monitor card's title shown (a kind's panel loads with its first node, and the canvas fits
 * itself to what it draws) and the canvas at rest: the nodes' boxes read the same twice in a row, so that a press
 * aimed at one lands where it is. */
export async function canvasAtRest(session: Session): Promise<void> {
	let last = '';
	await waitFor(async () => {
		const now = await session.execute<string>(
			`const nodes = [...document.querySelectorAll('.svelte-flow__node')];
			if (nodes.some((n) => !n.querySelector('.title .label, .title > span'))) return '';
			return JSON.stringify(nodes.map((n) => { const r = n.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round); }));`
		);
		const rest = now !== '' && now === last;
		last = now;
		return rest;
	}, 'every node drawn by its panel and the canvas at rest');
}

/** The editor's Start (or Stop) pressed, once the other button shows. */
export async function pressRun(session: Session, button: 'Start' | 'Stop'): Promise<void> {
	await press(session, 'button', button);
	await session.waitBox('button', button === 'Start' ? 'Stop' : 'Start');
}

/** The trimmed text of the first element matching `css`, or null. */
export const textOf = (session: Session, css: string) =>
	session.execute<string | null>(`return document.querySelector(arguments[0])?.textContent?.trim() ?? null;`, css);
