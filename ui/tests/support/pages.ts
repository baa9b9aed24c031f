// Page-test helpers: a page of the built app on the in-page fake core, scripted by plain data (store files,
// platform, dialog answer) and by command handlers written as function source text (they run in the page),
// plus the fake core's call log and screenshots written where the test run keeps them.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { launchBrowser, newAppPage } from './browser';
import { serveBuild, type StaticServer } from './staticServer';

export interface PageScript {
	platform?: string;
	stores?: Record<string, Record<string, unknown>>;
	dialogPath?: string | null;
	/** Registering a global shortcut fails with this text. */
	shortcutError?: string;
	/** Command name -> source text of `(args, core) => reply`; `window.testState` is shared page state. */
	handlers?: Record<string, string>;
	/** Install the fake clock before the app loads. */
	clock?: boolean;
	/** Source text of a function the page runs before the app loads (a watch the test reads later). */
	initScript?: string;
	/** What the updater's install does (see PageFacilityOptions). */
	update?: { contentLength?: number | null; chunks?: number[]; hold?: boolean; error?: string };
}

export type FakeCall = { command: string; args: Record<string, unknown> };

/** The folder screenshots go to: TESSEL_SCREENSHOT_DIR (set by CTest to the build tree) or test-results. */
export function screenshotPath(name: string): string {
	const folder = process.env.TESSEL_SCREENSHOT_DIR ?? 'test-results';
	mkdirSync(folder, { recursive: true });
	return join(folder, `${name}.png`);
}

export async function openPage(browser: Browser, origin: string, path: string, script: PageScript = {}): Promise<Page> {
	const page = await newAppPage(
		browser,
		(opts: PageScript) => {
			const w = window as unknown as Record<string, unknown>;
			w.testState = {};
			const handlers: Record<string, unknown> = {};
			for (const [name, source] of Object.entries(opts.handlers ?? {})) handlers[name] = (0, eval)(`(${source})`);
			w.__TESSEL_FAKE_CORE__ = {
				platform: opts.platform ?? 'linux',
				stores: opts.stores,
				dialogPath: opts.dialogPath,
				shortcutError: opts.shortcutError,
				update: opts.update,
				handlers
			};
			if (opts.initScript) (0, eval)(`(${opts.initScript})`)();
		},
		script
	);
	if (script.clock) await page.clock.install();
	await page.goto(origin + path);
	await page.getByRole('navigation', { name: 'Tessel navigation' }).waitFor();
	await page.waitForFunction(() => !!(window as unknown as { __tesselTest?: unknown }).__tesselTest);
	return page;
}

export const fakeCalls = (page: Page, command?: string): Promise<FakeCall[]> =>
	page.evaluate(
		(name) =>
			(window as unknown as { __tesselFakeCore: { calls: FakeCall[] } }).__tesselFakeCore.calls.filter((c) => !name || c.command === name),
		command
	);

export const facilityCalls = (page: Page, command: string): Promise<FakeCall[]> =>
	page.evaluate(
		(name) =>
			(window as unknown as { __tesselFakeCore: { facilities: { calls: FakeCall[] } } }).__tesselFakeCore.facilities.calls.filter(
				(c) => c.command === name
			),
		command
	);

export const savedFile = (page: Page, path: string): Promise<Record<string, unknown> | null> =>
	page.evaluate(
		(p) => (window as unknown as { __tesselFakeCore: { facilities: { savedFile(p: string): Record<string, unknown> | null } } }).__tesselFakeCore.facilities.savedFile(p),
		path
	);

export const emit = (page: Page, event: string, payload: unknown): Promise<void> =>
	page.evaluate(([e, p]) => (window as unknown as { __tesselFakeCore: { emit(e: string, p: unknown): void } }).__tesselFakeCore.emit(e as string, p), [event, payload]);

/** A stored pipeline record as the store file holds it. */
export function storedPipeline(id: string, name: string, nodes: unknown[] = [], edges: unknown[] = [], extra: Record<string, unknown> = {}) {
	return { id, name, nodes, edges, createdAt: 1, updatedAt: Date.now() - 60_000, version: 1, ...extra };
}

/** Serves the built app and starts chromium for the test file; both end with it. */
export function usePageRun(): { readonly server: StaticServer; readonly browser: Browser } {
	const run = {} as { server: StaticServer; browser: Browser };
	beforeAll(async () => {
		run.server = await serveBuild();
		run.browser = await launchBrowser();
	});
	afterAll(async () => {
		await run.browser?.close();
		await run.server?.close();
	});
	return run;
}

/**
 * Chooses `label` in the open drop-down as a press where it is drawn (the option named `name`, when its name holds
 * more than its label: a subtitle, a badge). The list is filtered first so the option
 * is on screen: a locator's click would first scroll the canvas to show it, and the canvas scrolls itself back
 * within a frame, so on a loaded machine the press could land on what lies there after.
 */
export async function chooseListOption(page: Page, label: string, name?: RegExp): Promise<void> {
	await page.getByRole('textbox', { name: 'Filter' }).fill(label);
	await pressInList(page, page.getByRole('option', name ? { name } : { name: label, exact: true }));
}

/** Presses the open drop-down's option `name` (exactly) where it is drawn, as chooseListOption does unfiltered. */
export async function pressListOption(page: Page, name: string): Promise<void> {
	await pressInList(page, page.getByRole('option', { name, exact: true }));
}

/** Presses the open drop-down's footer button `label` (such as "Save current settings") where it is drawn. */
export async function pressListButton(page: Page, label: string): Promise<void> {
	await pressInList(page, page.getByRole('button', { name: label, exact: true }));
}

// A press in the open drop-down once it has stopped opening: its entries move while the list grows in.
async function pressInList(page: Page, target: Locator): Promise<void> {
	await target.waitFor();
	await page.waitForFunction(() => [...document.querySelectorAll('.list-box')].every((box) => box.getAnimations().length === 0));
	const box = (await target.boundingBox())!;
	await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

/**
 * The editor's whole graph in view: once the canvas has opened (at a zoom whose node text is legible, which may
 * leave part of a large graph outside), its Fit View control, as a person presses it.
 */
export async function fitWholeGraph(page: Page): Promise<void> {
	await page.locator('[aria-label="Flow editor"][data-opened="true"]').waitFor();
	await page.getByTestId('svelte-flow__controls').getByRole('button', { name: 'Fit View' }).click();
}
