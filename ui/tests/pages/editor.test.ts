// The pipeline editor as a person uses it, on the in-page fake core: loading states, the palette (add and drag
// and drop), autosave and snapshots on the page clock, undo and redo by key and button, copy and cascading
// paste, the context menus, the delete keys and the canvas settings.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { emit, fakeCalls, openPage, savedFile, screenshotPath, storedPipeline, type PageScript, usePageRun } from '../support/pages';

const run = usePageRun();
const open = (path: string, script?: PageScript) => openPage(run.browser, run.server.origin, path, script);

interface Doc {
	id: string;
	updatedAt: number;
	version?: number;
	nodes: { id: string; kind: string; position: { x: number; y: number }; data: Record<string, unknown> }[];
}

function pipelinesFile(records: ReturnType<typeof storedPipeline>[], extra: Record<string, unknown> = {}) {
	return { 'pipelines.json': { ...Object.fromEntries(records.map((r) => [`pipeline:${r.id}`, r])), ...extra } };
}

async function stored(page: Page, id: string): Promise<Doc | undefined> {
	return ((await savedFile(page, 'pipelines.json')) ?? {})[`pipeline:${id}`] as Doc | undefined;
}

async function snapshots(page: Page, id: string): Promise<unknown[]> {
	return (((await savedFile(page, 'pipelines.json')) ?? {})[`snapshots:${id}`] as unknown[]) ?? [];
}

const editor = (page: Page, operation: string, ...args: unknown[]) =>
	page.evaluate(([op, rest]) => (window as unknown as { __tesselTest: { editor(o: string, ...a: unknown[]): unknown } }).__tesselTest.editor(op as string, ...(rest as unknown[])), [
		operation,
		args
	] as const);

const canvasNodes = (page: Page) => page.locator('.svelte-flow__node');

/** An editor of a file player feeding a gain that feeds another, its two cables marching, and their states. */
async function openMarchingCables(clock = false) {
	const nodes = [
		{ id: 'f', kind: 'audioFile', position: { x: 0, y: 100 }, data: { filePath: null, loopEnabled: false, volume: 1, autoStart: true } },
		{ id: 'g', kind: 'gain', position: { x: 330, y: 100 }, data: { gainDb: 0, bypassed: false } },
		{ id: 'h', kind: 'gain', position: { x: 330, y: 360 }, data: { gainDb: 0, bypassed: false } }
	];
	const edges = [
		{ id: 'e1', source: 'f', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' },
		{ id: 'e2', source: 'g', sourceHandle: 'ch1', target: 'h', targetHandle: 'ch1' }
	];
	const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Cables', nodes, edges)]), clock });
	const cables = page.locator('.svelte-flow__edge .cable path.animated');
	await expect.poll(() => cables.count()).toBe(2);
	const states = () => cables.evaluateAll((paths) => paths.map((path) => path.getAnimations()[0]?.playState));
	// How far each march starts from the page's beat (every 100 ms of the document's timeline), in ms.
	const beats = () =>
		cables.evaluateAll((paths) =>
			paths.map((path) => {
				const start = Number(path.getAnimations()[0].startTime) % 100;
				return Math.round(Math.min(start, 100 - start));
			})
		);
	return { page, cables, states, beats };
}

describe('pipeline editor', () => {
	it('shows "Pipeline not found." and the newer-version notice without writing the store', async () => {
		const newer = storedPipeline('future', 'From the future', [], [], { version: 2 });
		const page = await open('/pipelines/nothing-here', { stores: pipelinesFile([newer]) });
		await page.getByText('Pipeline not found.').waitFor();
		await page.goto(run.server.origin + '/pipelines/future');
		await page.getByText('This pipeline was saved by a newer version of Qova Tessel.', { exact: false }).waitFor();
		await page.getByRole('link', { name: 'Back to pipelines' }).waitFor();
		await page.screenshot({ path: screenshotPath('editor-newer-version') });
		expect((await stored(page, 'future'))?.version ?? newer.version).toBe(2);
		expect(await page.getByRole('region', { name: 'Flow editor' }).count()).toBe(0);
		await page.context().close();
	});

	it('adds nodes from the palette in free space in view, drops a dragged kind where it lands and ignores foreign drops', async () => {
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Empty')]) });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		const add = page.getByRole('button', { name: 'Add Gain' });
		for (let i = 0; i < 3; i++) await add.click();
		await expect.poll(() => canvasNodes(page).count()).toBe(3);
		const snapshot = (await editor(page, 'getSnapshot')) as Doc;
		expect(snapshot).not.toHaveProperty('version');
		const region = page.getByRole('region', { name: 'Flow editor' });
		const box = (await region.boundingBox())!;
		// Each lands in view, clear of the ones before it.
		const boxes = await canvasNodes(page).evaluateAll((nodes) => nodes.map((n) => n.getBoundingClientRect().toJSON() as DOMRect));
		for (const [i, node] of boxes.entries()) {
			expect(node.x).toBeGreaterThanOrEqual(box.x);
			expect(node.y).toBeGreaterThanOrEqual(box.y);
			expect(node.x + node.width).toBeLessThanOrEqual(box.x + box.width);
			expect(node.y + node.height).toBeLessThanOrEqual(box.y + box.height);
			for (const other of boxes.slice(0, i)) {
				const apart = node.x >= other.x + other.width || other.x >= node.x + node.width || node.y >= other.y + other.height || other.y >= node.y + node.height;
				expect(apart).toBe(true);
			}
		}
		const drop = async (type: string, value: string) => {
			const data = await page.evaluateHandle(
				([t, v]) => {
					const transfer = new DataTransfer();
					transfer.setData(t, v);
					return transfer;
				},
				[type, value]
			);
			await region.dispatchEvent('drop', { dataTransfer: data, clientX: box.x + 200, clientY: box.y + 150 });
		};
		await drop('text/plain', 'gain');
		await drop('application/x-qova-tessel-nodekind', 'notAKind');
		await drop('application/x-qova-tessel-nodekind', 'speaker');
		await expect.poll(() => canvasNodes(page).count()).toBe(4);
		const nodes = ((await editor(page, 'getSnapshot')) as Doc).nodes;
		expect(nodes.at(-1)).toMatchObject({ kind: 'speaker', data: { deviceId: null } });
		await page.screenshot({ path: screenshotPath('editor-palette') });
		await page.context().close();
	});

	it('saves once on opening, snapshots by the 30 s rule, and moves one step per Ctrl+Z', async () => {
		const record = storedPipeline('p', 'Clocked');
		const page = await open('/pipelines/p', { stores: pipelinesFile([record]), clock: true });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		// From here the page's time moves only when the test moves it.
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		await expect.poll(async () => (await stored(page, 'p'))?.updatedAt ?? 0).toBeGreaterThan(record.updatedAt);
		await page.getByTestId('saved-indicator').getByText('Saved just now').waitFor();
		expect(await snapshots(page, 'p')).toHaveLength(0);
		const add = page.getByRole('button', { name: 'Add Gain' });
		await add.click();
		// The first Gain node loads its kind's panel (in real time, which the paused clock does not hold back):
		// the editor takes the change once the node is drawn, and only then do the clock's steps count for it.
		await canvasNodes(page).locator('.title .label', { hasText: 'Gain' }).first().waitFor();
		await page.clock.runFor(600);
		await expect.poll(() => snapshots(page, 'p').then((list) => list.length)).toBe(1);
		await page.clock.runFor(10_000);
		await add.click();
		await canvasNodes(page).nth(1).waitFor();
		await page.clock.runFor(600);
		expect(await snapshots(page, 'p')).toHaveLength(1);
		await page.clock.runFor(31_000);
		await add.click();
		await canvasNodes(page).nth(2).waitFor();
		await page.clock.runFor(600);
		await expect.poll(() => snapshots(page, 'p').then((list) => list.length)).toBe(2);
		await page.getByRole('button', { name: 'History' }).click();
		await page.getByText('Auto-saved snapshots').waitFor();
		await page.getByText('3n · 0e').waitFor();
		await page.getByText('1n · 0e').waitFor();
		await page.screenshot({ path: screenshotPath('editor-history') });
		await page.keyboard.press('Escape');
		await page.mouse.click(400, 700);
		await page.keyboard.press('Control+z');
		await expect.poll(() => canvasNodes(page).count()).toBe(2);
		await page.clock.runFor(600);
		expect(await canvasNodes(page).count()).toBe(2);
		await page.keyboard.press('Control+Shift+z');
		await expect.poll(() => canvasNodes(page).count()).toBe(3);
		// A change and an undo within the quiet period undo exactly that change.
		await add.click();
		await page.keyboard.press('Control+z');
		await expect.poll(() => canvasNodes(page).count()).toBe(3);
		expect(await editor(page, 'canRedo')).toBe(true);
		await page.context().close();
	});

	it('keeps 49 undo steps of 55 changes', async () => {
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Long history')]), clock: true });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		for (let i = 0; i < 55; i++) {
			await editor(page, 'addNode', 'gain');
			// The canvas writes the new node's measured size back, a change of its own that restarts the commit
			// timer: the clock moves on once it has, or two additions could end in one commit.
			await canvasNodes(page).nth(i).waitFor();
			await page.clock.runFor(600);
		}
		const undos = await page.evaluate(() => {
			const hooks = (window as unknown as { __tesselTest: { editor(o: string): unknown } }).__tesselTest;
			let count = 0;
			while (hooks.editor('canUndo') === true && count < 100) {
				hooks.editor('undo');
				count++;
			}
			return count;
		});
		expect(undos).toBe(49);
		// One step per addition: the oldest state kept holds the first six of them.
		expect(((await editor(page, 'getSnapshot')) as Doc).nodes).toHaveLength(6);
		await page.context().close();
	});

	it('copies two connected nodes and pastes them cascading, then at the right-click point', async () => {
		const nodes = [
			{ id: 'a', kind: 'gain', position: { x: 200, y: 100 }, data: { gainDb: 0, bypassed: false } },
			{ id: 'b', kind: 'gain', position: { x: 300, y: 150 }, data: { gainDb: 0, bypassed: false } }
		];
		const edges = [{ id: 'e', source: 'a', sourceHandle: 'ch1', target: 'b', targetHandle: 'ch1' }];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Copies', nodes, edges)]) });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.mouse.click(400, 700);
		await page.keyboard.press('Control+a');
		await page.keyboard.press('Control+c');
		await page.keyboard.press('Control+v');
		const positions = async () => ((await editor(page, 'getSnapshot')) as Doc).nodes.map((n) => [n.position.x, n.position.y]);
		await expect.poll(positions).toEqual([
			[200, 100],
			[300, 150],
			[250, 150],
			[350, 200]
		]);
		const snapshot = (await editor(page, 'getSnapshot')) as Doc & { edges: { source: string; target: string }[] };
		expect(snapshot.edges).toHaveLength(2);
		expect(snapshot.edges[1]).toMatchObject({ source: snapshot.nodes[2].id, target: snapshot.nodes[3].id, sourceHandle: 'ch1', targetHandle: 'ch1' });
		expect(await page.locator('.svelte-flow__node.selected').count()).toBe(2);
		await page.keyboard.press('Control+v');
		await expect.poll(async () => (await positions()).slice(4)).toEqual([
			[300, 200],
			[400, 250]
		]);
		await page.context().close();
	});

	it('runs the node, cable and pane menus and leaves Backspace in a text field alone', async () => {
		const nodes = [
			{ id: 'g', kind: 'gain', position: { x: 100, y: 100 }, data: { gainDb: 0, bypassed: false } },
			{ id: 'm', kind: 'microphone', position: { x: 400, y: 100 }, data: { deviceId: null } }
		];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Menus', nodes)]) });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		const gain = page.locator('.svelte-flow__node[data-id="g"]');
		await gain.click({ button: 'right' });
		const menu = page.getByRole('menu');
		const labels = () => page.getByRole('menu').locator('.label').allTextContents();
		// The menu's code loads with the first right click: the menu shows once it has.
		await expect.poll(labels).toEqual(['Bypass', 'Copy', 'Delete']);
		await page.screenshot({ path: screenshotPath('editor-node-menu') });
		await menu.getByRole('menuitem', { name: 'Bypass' }).click();
		await gain.getByRole('button', { name: 'BYP' }).waitFor();
		expect((await fakeCalls(page, 'update_effect')).map((c) => c.args)).toEqual([{ nodeId: 'g', data: { bypassed: true } }]);
		await page.locator('.svelte-flow__node[data-id="m"]').click({ button: 'right' });
		expect(await labels()).toEqual(['Refresh', 'Copy', 'Delete']);
		await page.mouse.click(300, 600, { button: 'right' });
		expect(await page.getByRole('menuitem', { name: 'Paste' }).isDisabled()).toBe(true);
		await page.mouse.click(300, 650);
		expect(await page.getByRole('menu').count()).toBe(0);
		const name = page.getByRole('textbox', { name: 'Pipeline name' });
		await gain.click();
		await name.click();
		await page.keyboard.press('End');
		await page.keyboard.press('Backspace');
		expect(await name.inputValue()).toBe('Menu');
		expect(await canvasNodes(page).count()).toBe(2);
		await gain.click();
		await page.keyboard.press('Backspace');
		await expect.poll(() => canvasNodes(page).count()).toBe(1);
		await page.context().close();
	});

	it('refuses a cable that would loop or feed a node itself as it is drawn, and says why; arms one channel', async () => {
		const nodes = [
			{ id: 'r', kind: 'netReceiver', position: { x: 0, y: 0 }, data: { port: 5004, channels: 1 } },
			{ id: 'g1', kind: 'gain', position: { x: 320, y: 0 }, data: { gainDb: 0, bypassed: false } },
			{ id: 'g2', kind: 'gain', position: { x: 320, y: 220 }, data: { gainDb: 0, bypassed: false } }
		];
		const edges = [
			{ id: 'e0', source: 'r', sourceHandle: 'ch1', target: 'g1', targetHandle: 'ch1' },
			{ id: 'e1', source: 'g1', sourceHandle: 'ch1', target: 'g2', targetHandle: 'ch1' }
		];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Loop', nodes, edges)]) });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		const handle = (node: string, type: string, id: string) => page.locator(`.svelte-flow__handle.${type}[data-nodeid="${node}"][data-handleid="${id}"]`);
		const centre = async (locator: ReturnType<typeof handle>) => {
			const box = (await locator.boundingBox())!;
			return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
		};
		const drag = async (from: ReturnType<typeof handle>, to: ReturnType<typeof handle>) => {
			const [a, b] = [await centre(from), await centre(to)];
			await page.mouse.move(a.x, a.y);
			await page.mouse.down();
			await page.mouse.move(b.x, b.y, { steps: 12 });
			await page.mouse.move(b.x, b.y);
			await page.mouse.up();
		};
		await handle('g2', 'source', 'ch1').waitFor();
		await drag(handle('g2', 'source', 'ch1'), handle('g1', 'target', 'ch2'));
		await page.getByText('A cable from “Gain 2” to “Gain 1” would make a loop (“Gain 1” already feeds “Gain 2”), so it was not made.').waitFor();
		await drag(handle('g2', 'source', 'ch1'), handle('g2', 'target', 'ch2'));
		await page.getByText('A cable from “Gain 2” back into itself would make a loop, so it was not made.').waitFor();
		await page.screenshot({ path: screenshotPath('editor-loop-refused') });
		expect(((await editor(page, 'getSnapshot')) as { edges: unknown[] }).edges).toHaveLength(2);

		const source = handle('g1', 'source', 'ch1');
		await source.click({ modifiers: ['Alt'] });
		await page.getByText('1 channel armed — drag any one to connect them all, Esc to clear').waitFor();
		await page.context().close();
	});

	it('names a loop a stored pipeline holds by its nodes when the start fails, and shows them', async () => {
		const nodes = [
			{ id: 'bvn4306vvab0t4ywx36lyvp9', kind: 'gain', position: { x: 0, y: 100 }, data: { gainDb: 0, bypassed: false } },
			{ id: 'd', kind: 'delay', position: { x: 420, y: 100 }, data: { timeMs: 250, feedback: 0.4, mix: 0.35, bypassed: false } },
			{ id: 's', kind: 'speaker', position: { x: 800, y: 100 }, data: { deviceId: 'Fake Speakers' } }
		];
		const edges = [
			{ id: 'e1', source: 'bvn4306vvab0t4ywx36lyvp9', sourceHandle: 'ch1', target: 'd', targetHandle: 'ch1' },
			{ id: 'e2', source: 'd', sourceHandle: 'ch1', target: 'bvn4306vvab0t4ywx36lyvp9', targetHandle: 'ch2' },
			{ id: 'e3', source: 'd', sourceHandle: 'ch1', target: 's', targetHandle: 'ch1' }
		];
		const page = await open('/pipelines/p', {
			stores: pipelinesFile([storedPipeline('p', 'Loop', nodes, edges)]),
			handlers: { start_pipeline: `() => { throw 'invalid graph: cycle detected at node bvn4306vvab0t4ywx36lyvp9'; }` }
		});
		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await page
			.getByText('This pipeline cannot start: the cables run in a loop through “Gain” → “Delay” and back. Remove one of the loop\'s cables. (invalid graph: cycle detected at node bvn4306vvab0t4ywx36lyvp9)')
			.waitFor();
		const selected = () => canvasNodes(page).evaluateAll((all) => all.filter((n) => n.classList.contains('selected')).map((n) => n.getAttribute('data-id')));
		await expect.poll(selected).toEqual(['bvn4306vvab0t4ywx36lyvp9', 'd']);
		await page.screenshot({ path: screenshotPath('editor-loop-start') });
		await page.context().close();
	});

	/** A running pipeline of a microphone into a speaker, its editor open. */
	async function startMicrophoneToSpeaker(): Promise<Page> {
		const nodes = [
			{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: 'Fake Microphone' } },
			{ id: 'out', kind: 'speaker', position: { x: 330, y: 0 }, data: { deviceId: 'Fake Speakers' } }
		];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Input', nodes)]) });
		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
		return page;
	}

	it('marks the node whose input failed while running, names it, and keeps Stop', async () => {
		const page = await startMicrophoneToSpeaker();
		await emit(page, 'audio://state', { kind: 'error', message: 'input: Entity killed (12)', nodeId: 'mic' });
		await page.getByText('“Microphone” stopped: the microphone was disconnected (input: Entity killed (12))').waitFor();
		expect(await page.locator('.svelte-flow__node[data-id="mic"]').getByTestId('node-error').textContent()).toBe('input: Entity killed (12)');
		expect(await page.locator('.svelte-flow__node[data-id="out"]').getByTestId('node-error').count()).toBe(0);
		expect(await page.getByRole('button', { name: 'Stop', exact: true }).isEnabled()).toBe(true);
		await page.screenshot({ path: screenshotPath('editor-input-failed') });
		// A stop clears the mark.
		await page.getByRole('button', { name: 'Stop', exact: true }).click();
		await page.getByRole('button', { name: 'Start', exact: true }).waitFor();
		expect(await page.getByTestId('node-error').count()).toBe(0);
		await page.context().close();
	});

	it('marks a node the engine lost while running and clears the mark when its device is back', async () => {
		const page = await startMicrophoneToSpeaker();
		const error = (id: string) => page.locator(`.svelte-flow__node[data-id="${id}"]`).getByTestId('node-error');
		await emit(page, 'audio://node_error', { nodeId: 'mic', error: 'input: stream ended by the sound server' });
		await expect.poll(() => error('mic').textContent()).toBe('input: stream ended by the sound server');
		expect(await error('out').count()).toBe(0);
		// Another node's recovery leaves the mark; the node's own clears it, and the pipeline runs on throughout.
		await emit(page, 'audio://node_recovered', { nodeId: 'out' });
		expect(await error('mic').count()).toBe(1);
		await emit(page, 'audio://node_recovered', { nodeId: 'mic' });
		await expect.poll(() => error('mic').count()).toBe(0);
		expect(await page.getByRole('button', { name: 'Stop', exact: true }).isEnabled()).toBe(true);
		await page.context().close();
	});

	it('adds a free input and the matching output when a cable is wired into an effect', async () => {
		const nodes = [
			{ id: 'f', kind: 'audioFile', position: { x: 0, y: 100 }, data: { filePath: null, loopEnabled: false, volume: 1, autoStart: true } },
			{ id: 'g', kind: 'gain', position: { x: 330, y: 100 }, data: { gainDb: 0, bypassed: false } }
		];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Wiring', nodes)]) });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		const handle = (node: string, type: string, id: string) => page.locator(`.svelte-flow__handle.${type}[data-nodeid="${node}"][data-handleid="${id}"]`);
		expect(await handle('g', 'source', 'ch1').count()).toBe(0);
		// The canvas opens with every node in view.
		const view = (await page.getByRole('region', { name: 'Flow editor' }).boundingBox())!;
		for (const id of ['f', 'g']) {
			const box = (await page.locator(`.svelte-flow__node[data-id="${id}"]`).boundingBox())!;
			expect(box.x).toBeGreaterThanOrEqual(view.x);
			expect(box.x + box.width).toBeLessThanOrEqual(view.x + view.width);
		}
		const centre = async (locator: ReturnType<typeof handle>) => {
			const box = (await locator.boundingBox())!;
			return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
		};
		const wire = async (channel: string) => {
			const from = await centre(handle('f', 'source', channel));
			const to = await centre(handle('g', 'target', channel));
			await page.mouse.move(from.x, from.y);
			await page.mouse.down();
			await page.mouse.move(to.x, to.y, { steps: 12 });
			await page.mouse.move(to.x, to.y);
			await page.mouse.up();
		};
		await wire('ch1');
		await handle('g', 'source', 'ch1').waitFor();
		await handle('g', 'target', 'ch2').waitFor();
		await handle('f', 'source', 'ch2').waitFor();
		const snapshot = (await editor(page, 'getSnapshot')) as { edges: unknown[] };
		expect(snapshot.edges).toEqual([expect.objectContaining({ source: 'f', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' })]);
		// The rows that grew are measured again: a cable dropped on the new input lands on it.
		await wire('ch2');
		await handle('g', 'target', 'ch3').waitFor();
		const wired = (await editor(page, 'getSnapshot')) as { edges: unknown[] };
		expect(wired.edges).toEqual([
			expect.objectContaining({ source: 'f', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' }),
			expect.objectContaining({ source: 'f', sourceHandle: 'ch2', target: 'g', targetHandle: 'ch2' })
		]);
		await page.screenshot({ path: screenshotPath('editor-wired') });
		await page.context().close();
	});

	it("marches an animated cable's dashes one period every 0.5 s in steps of 2 px and never dashes its hit path, drawn inside its own box", async () => {
		const nodes = [
			{ id: 'f', kind: 'audioFile', position: { x: 0, y: 100 }, data: { filePath: null, loopEnabled: false, volume: 1, autoStart: true } },
			{ id: 'g', kind: 'gain', position: { x: 420, y: 100 }, data: { gainDb: 0, bypassed: false } }
		];
		const edges = [{ id: 'e1', source: 'f', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' }];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Cables', nodes, edges)]) });
		await page.locator('.svelte-flow__edge[data-id="e1"] .cable path').waitFor({ state: 'attached' });
		const look = await page.evaluate(() => {
			const edge = document.querySelector('.svelte-flow__edge[data-id="e1"]')!;
			const visible = edge.querySelector<SVGPathElement>('.cable path')!;
			const hit = edge.querySelector<SVGPathElement>('path.svelte-flow__edge-path')!;
			const [march, ...others] = visible.getAnimations();
			march.pause();
			const offsets = [0, 125, 250, 499, 500].map((t) => {
				march.currentTime = t;
				return getComputedStyle(visible).strokeDashoffset;
			});
			// Whether a path starts on the screen at the source handle (its centre, or the edge the canvas takes).
			const handle = document.querySelector('.svelte-flow__handle.source[data-nodeid="f"][data-handleid="ch1"]')!.getBoundingClientRect();
			const atHandle = (path: SVGPathElement) => {
				const start = path.getPointAtLength(0).matrixTransform(path.getScreenCTM()!);
				return Math.hypot(start.x - (handle.left + handle.width / 2), start.y - (handle.top + handle.height / 2)) <= handle.width;
			};
			// A cable drawn outside its SVG box makes every change of its dashes repaint the box's whole overflow.
			const box = edge.closest('svg')!.getBoundingClientRect();
			const drawn = visible.getBoundingClientRect();
			return {
				dashes: getComputedStyle(visible).strokeDasharray,
				others: others.length,
				offsets,
				hit: { dashes: getComputedStyle(hit).strokeDasharray, animations: hit.getAnimations().length },
				startAtHandle: [atHandle(visible), atHandle(hit)],
				insideBox: drawn.left >= box.left && drawn.top >= box.top && drawn.right <= box.right && drawn.bottom <= box.bottom
			};
		});
		expect(look).toEqual({
			dashes: '5px',
			others: 0,
			offsets: ['10px', '8px', '6px', '2px', '10px'],
			hit: { dashes: 'none', animations: 0 },
			startAtHandle: [true, true],
			insideBox: true
		});
		await page.context().close();
	});

	it('steps a cable wired later in the same frames as the cables loaded with the pipeline', async () => {
		const nodes = [
			{ id: 'f', kind: 'audioFile', position: { x: 0, y: 100 }, data: { filePath: null, loopEnabled: false, volume: 1, autoStart: true } },
			{ id: 'g', kind: 'gain', position: { x: 330, y: 100 }, data: { gainDb: 0, bypassed: false } },
			{ id: 'h', kind: 'gain', position: { x: 330, y: 320 }, data: { gainDb: 0, bypassed: false } }
		];
		const edges = [{ id: 'e1', source: 'f', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' }];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Cables', nodes, edges)]) });
		const cables = page.locator('.svelte-flow__edge .cable path.animated');
		await cables.first().waitFor({ state: 'attached' });
		const centre = async (selector: string) => {
			const box = (await page.locator(selector).boundingBox())!;
			return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
		};
		const from = await centre('.svelte-flow__handle.source[data-nodeid="g"][data-handleid="ch1"]');
		const to = await centre('.svelte-flow__handle.target[data-nodeid="h"][data-handleid="ch1"]');
		await page.mouse.move(from.x, from.y);
		await page.mouse.down();
		await page.mouse.move(to.x, to.y, { steps: 8 });
		// Let go while the loaded cable is well into its 0.5 s period, as a person wires at any moment: a cable
		// that began its own march then would be a quarter period or more out of step.
		await page.waitForFunction(
			() => {
				const march = document.querySelector('.svelte-flow__edge .cable path.animated')?.getAnimations()[0];
				const phase = Number(march?.currentTime ?? 0) % 500;
				return phase >= 200 && phase <= 300;
			},
			undefined,
			{ polling: 'raf' }
		);
		await page.mouse.up();
		await expect.poll(() => cables.count()).toBe(2);
		// Where each cable is in its 0.5 s period, read at one moment, and the dash offset it shows then.
		const beats = await cables.evaluateAll((paths) =>
			paths.map((path) => ({ phase: Math.round(Number(path.getAnimations()[0].currentTime) % 500), offset: getComputedStyle(path).strokeDashoffset }))
		);
		const apart = Math.abs(beats[0].phase - beats[1].phase);
		expect(Math.min(apart, 500 - apart)).toBeLessThanOrEqual(1);
		expect(beats[1].offset).toBe(beats[0].offset);
		await page.context().close();
	});

	it('holds the dashes still while a node is dragged and marches every cable on in step once it is let go', async () => {
		const { page, states, beats } = await openMarchingCables();
		const label = page.locator('.svelte-flow__node[data-id="g"] .title .label');
		await label.waitFor();
		const title = (await label.boundingBox())!;
		await page.mouse.move(title.x + 4, title.y + 4);
		await page.mouse.down();
		await page.mouse.move(title.x + 60, title.y + 40, { steps: 6 });
		await expect.poll(states).toEqual(['paused', 'paused']);
		await page.mouse.up();
		await expect.poll(states).toEqual(['running', 'running']);
		// The node moved, and both cables step on the page's one beat (every 100 ms of the document's timeline).
		const moved = (await editor(page, 'getSnapshot')) as { nodes: { id: string; position: { x: number } }[] };
		expect(moved.nodes.find((node) => node.id === 'g')!.position.x).toBeGreaterThan(330);
		expect(await beats()).toEqual([0, 0]);
		await page.context().close();
	});

	it('holds the dashes from the press on a node, not on its handles, and marches them on in step when let go without a drag', async () => {
		const { page, states, beats } = await openMarchingCables();
		const press = async (box: { x: number; y: number }) => {
			await page.mouse.move(box.x + 4, box.y + 4);
			await page.mouse.down();
		};
		// A handle starts a cable, not a drag: the dashes march on.
		await press((await page.locator('.svelte-flow__node[data-id="h"] .svelte-flow__handle').first().boundingBox())!);
		expect(await states()).toEqual(['running', 'running']);
		await page.mouse.up();
		const label = page.locator('.svelte-flow__node[data-id="g"] .title .label');
		await press((await label.boundingBox())!);
		expect(await states()).toEqual(['paused', 'paused']);
		await page.mouse.up();
		await expect.poll(states).toEqual(['running', 'running']);
		expect(await beats()).toEqual([0, 0]);
		// Nothing moved.
		const kept = (await editor(page, 'getSnapshot')) as { nodes: { id: string; position: { x: number } }[] };
		expect(kept.nodes.find((node) => node.id === 'g')!.position.x).toBe(330);
		await page.context().close();
	});

	it('marches the held dashes on a step after the let-go, and a press again before that keeps them held', async () => {
		const { page, states, beats } = await openMarchingCables(true);
		// From here the page's timers move only when the test moves them (the dashes' own timeline still runs).
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		const label = page.locator('.svelte-flow__node[data-id="g"] .title .label');
		await label.waitFor();
		const title = (await label.boundingBox())!;
		const drag = async (dx: number) => {
			await page.mouse.move(title.x + 4 + dx, title.y + 4);
			await page.mouse.down();
			await page.mouse.move(title.x + 4 + dx + 30, title.y + 24, { steps: 3 });
			expect(await states()).toEqual(['paused', 'paused']);
			await page.mouse.up();
		};
		await drag(0);
		await page.clock.runFor(60);
		expect(await states()).toEqual(['paused', 'paused']);
		// Pressed and dragged again 60 ms after the let-go: held through it, and the step counts from this let-go.
		await drag(30);
		await page.clock.runFor(60);
		expect(await states()).toEqual(['paused', 'paused']);
		await page.clock.runFor(40);
		await expect.poll(states).toEqual(['running', 'running']);
		expect(await beats()).toEqual([0, 0]);
		await page.context().close();
	});

	it("draws the cards' channel handles on their borders beside their rows, where a press finds them, and a slider's ticks at their values", async () => {
		const nodes = [
			{ id: 'm', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: 'Fake Microphone' } },
			{ id: 'g', kind: 'gain', position: { x: 330, y: 0 }, data: { gainDb: 0, bypassed: false } },
			{ id: 's', kind: 'speaker', position: { x: 330, y: 240 }, data: { deviceId: 'Fake Speakers' } }
		];
		const wire = (source: string, target: string, ch: number) => ({ id: `${source}${target}${ch}`, source, sourceHandle: `ch${ch}`, target, targetHandle: `ch${ch}` });
		const edges = [wire('m', 'g', 1), wire('m', 'g', 2), wire('g', 's', 1), wire('g', 's', 2)];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Handles', nodes, edges)]) });
		const handles = page.locator('.svelte-flow__handle');
		// The microphone's two outputs in its meter rows, the gain's three input rows (one free) and two outputs, the
		// speaker's two inputs in its meter rows.
		await expect.poll(() => handles.count()).toBe(9);
		const placed = await handles.evaluateAll((all) =>
			all.map((handle) => {
				const frame = handle.closest('.svelte-flow__node')!.querySelector('[data-node-frame]')!.getBoundingClientRect();
				const box = handle.getBoundingClientRect();
				const row = handle.closest('.row')!.getBoundingClientRect();
				const x = box.left + box.width / 2;
				const y = box.top + box.height / 2;
				const source = handle.classList.contains('source');
				const within = (a: number, b: number, by: number) => Math.abs(a - b) <= by;
				return {
					handle: `${handle.dataset.nodeid} ${source ? 'out' : 'in'} ${handle.dataset.handleid}`,
					onBorder: within(x, source ? frame.right : frame.left, 1),
					besideRow: within(y, row.top + row.height / 2, 0.5),
					pressed: document.elementFromPoint(x, y) === handle
				};
			})
		);
		const expected = ['m out ch1', 'm out ch2', 'g in ch1', 'g in ch2', 'g in ch3', 'g out ch1', 'g out ch2', 's in ch1', 's in ch2'];
		expect([...placed].sort((a, b) => expected.indexOf(a.handle) - expected.indexOf(b.handle))).toEqual(
			expected.map((handle) => ({ handle, onBorder: true, besideRow: true, pressed: true }))
		);
		const ticks = await page.locator('.svelte-flow__node[data-id="g"] .tick').evaluateAll((all) =>
			all.map((tick) => {
				const box = tick.getBoundingClientRect();
				const track = tick.closest('.track')!.getBoundingClientRect();
				return { at: Math.round(((box.left - track.left) / track.width) * 1000) / 10, foot: Math.round(box.bottom - track.bottom), width: box.width };
			})
		);
		// The level slider runs from -24 to +24 dB, ticked every 6 dB from -12 to +12, on the slider's foot.
		expect(ticks).toEqual([25, 37.5, 50, 62.5, 75].map((at) => ({ at, foot: 0, width: 1 })));
		await page.context().close();
	});

	it('opens a pipeline too large for its view with the cards it leaves out drawn after it, its cables ending at their handles', async () => {
		// A microphone feeding a chain of 99 gains, ten a row: the canvas opens on the top-left corner at zoom 1.
		const nodes = Array.from({ length: 100 }, (_, i) => ({
			id: `n${i}`,
			kind: i === 0 ? 'microphone' : 'gain',
			position: { x: (i % 10) * 260, y: Math.floor(i / 10) * 220 },
			data: i === 0 ? { deviceId: 'Fake Microphone' } : { gainDb: 0, bypassed: false }
		}));
		const edges = nodes.slice(1).map((node, i) => ({ id: `e${i}`, source: `n${i}`, sourceHandle: 'ch1', target: node.id, targetHandle: 'ch1' }));
		// From the moment the canvas opens until everything is drawn, frame by frame: the nodes whose cards wait, the
		// ones of them inside the canvas's box, and the cables marked broken.
		const watch = `() => {
			const seen = (window.__seen = { opening: null, onScreen: 0, broken: 0, frames: 0 });
			const frame = () => {
				const canvas = document.querySelector('[aria-label="Flow editor"]');
				if (canvas?.dataset.opened === 'true') {
					const view = canvas.getBoundingClientRect();
					const waiting = [...document.querySelectorAll('.svelte-flow__node:has([data-card-waits])')];
					seen.opening ??= waiting.map((node) => node.dataset.id);
					seen.frames++;
					for (const node of waiting) {
						const r = node.getBoundingClientRect();
						if (r.right > view.left && r.left < view.right && r.bottom > view.top && r.top < view.bottom) seen.onScreen++;
					}
					seen.broken = Math.max(seen.broken, document.querySelectorAll('[aria-label="Broken connection"]').length);
					if (canvas.dataset.drawingWaits === 'false') return;
				}
				requestAnimationFrame(frame);
			};
			requestAnimationFrame(frame);
		}`;
		const page = await open('/pipelines/big', { stores: pipelinesFile([storedPipeline('big', 'Big', nodes, edges)]), initScript: watch });
		await page.locator('[aria-label="Flow editor"][data-opened="true"][data-drawing-waits="false"]').waitFor();
		await expect.poll(() => page.evaluate(() => (window as unknown as { __seen: { frames: number } }).__seen.frames)).toBeGreaterThan(0);
		const seen = await page.evaluate(() => (window as unknown as { __seen: { opening: string[]; onScreen: number; broken: number } }).__seen);
		// The far rows waited, none of them in view, and no cable of theirs was taken for a broken one meanwhile.
		expect(seen.opening).toContain('n99');
		expect(seen.opening).not.toContain('n0');
		expect(seen.onScreen).toBe(0);
		expect(seen.broken).toBe(0);
		// Now every card is drawn and every cable with it, its pins at its handles.
		expect(await page.locator('[data-card-waits]').count()).toBe(0);
		const ends = await page.evaluate((cables) => {
			const centre = (e: Element) => {
				const r = e.getBoundingClientRect();
				return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
			};
			return cables.map(({ id, source, target }) => {
				const pins = document.querySelectorAll(`g.cable[data-cable="${id}"] rect`);
				const handle = (node: string, type: string) => document.querySelector(`.svelte-flow__handle.${type}[data-nodeid="${node}"][data-handleid="ch1"]`);
				const [from, to] = [handle(source, 'source'), handle(target, 'target')];
				if (pins.length !== 2 || !from || !to) return { id, apart: Infinity };
				const gap = (a: Element, b: Element) => Math.max(Math.abs(centre(a).x - centre(b).x), Math.abs(centre(a).y - centre(b).y));
				return { id, apart: Math.max(gap(pins[0], from), gap(pins[1], to)) };
			});
		}, edges);
		expect(ends.filter((end) => !(end.apart <= 4))).toEqual([]);
		await page.context().close();
	});

	it('re-wires a running pipeline 400 ms after a structural change, never for a move, and stops when the files end', async () => {
		const file = { filePath: '/music/a.wav', loopEnabled: false, volume: 1, autoStart: true };
		const nodes = [
			{ id: 'f', kind: 'audioFile', position: { x: 0, y: 100 }, data: file },
			{ id: 'g', kind: 'gain', position: { x: 420, y: 100 }, data: { gainDb: 0, bypassed: false } }
		];
		const edges = [{ id: 'e1', source: 'f', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' }];
		const page = await open('/pipelines/p', {
			stores: pipelinesFile([storedPipeline('p', 'Live', nodes, edges)]),
			clock: true,
			handlers: { output_latency_ms: '(_args, core) => (window.testState.latency ?? (core.running ? 21 : 0))' }
		});
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		const start = page.getByRole('button', { name: 'Start', exact: true });
		await start.evaluate((button: HTMLButtonElement) => {
			button.click();
			button.click();
		});
		await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
		const [started] = await fakeCalls(page, 'start_pipeline');
		expect((await fakeCalls(page, 'start_pipeline')).length).toBe(1);
		expect(started.args).toMatchObject({ pipelineId: 'p', graph: { edges: [{ id: 'e1', source: 'f', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' }] } });
		await page.getByText('21 ms').waitFor();
		await page.clock.runFor(3599_000);
		await page.getByText('59:59').waitFor();
		await page.clock.runFor(1000);
		await page.getByText('1:00:00').waitFor();
		await page.evaluate(() => ((window as unknown as { testState: { latency: number } }).testState.latency = 0));
		await page.clock.runFor(600);
		await expect.poll(() => page.getByText('21 ms').count()).toBe(0);

		// A move changes no structure.
		const gain = page.locator('.svelte-flow__node[data-id="g"]');
		const box = (await gain.boundingBox())!;
		await page.mouse.move(box.x + 20, box.y + 10);
		await page.mouse.down();
		await page.mouse.move(box.x + 80, box.y + 60, { steps: 5 });
		await page.mouse.up();
		await page.clock.runFor(1000);
		expect(await fakeCalls(page, 'reconcile_pipeline')).toHaveLength(0);

		// Bypass goes out at once as an update, and the whole graph 400 ms after the last change.
		await gain.click({ button: 'right' });
		await page.getByRole('menuitem', { name: 'Bypass' }).click();
		expect((await fakeCalls(page, 'update_effect')).map((c) => c.args)).toEqual([{ nodeId: 'g', data: { bypassed: true } }]);
		await page.clock.runFor(300);
		expect(await fakeCalls(page, 'reconcile_pipeline')).toHaveLength(0);
		await page.clock.runFor(200);
		await expect.poll(() => fakeCalls(page, 'reconcile_pipeline').then((c) => c.length)).toBe(1);
		const [rewired] = await fakeCalls(page, 'reconcile_pipeline');
		expect(rewired.args).toMatchObject({ graph: { nodes: [{ id: 'f' }, { id: 'g', data: { bypassed: true } }] } });

		await emit(page, 'audio://audio_file_progress', { nodeId: 'f', stopped: false, position: 1, duration: 10 });
		expect(await fakeCalls(page, 'stop_pipeline')).toHaveLength(0);
		await emit(page, 'audio://audio_file_progress', { nodeId: 'f', stopped: true, position: 10, duration: 10 });
		await page.getByRole('button', { name: 'Start', exact: true }).waitFor();
		expect(await fakeCalls(page, 'stop_pipeline')).toHaveLength(1);
		await page.context().close();
	});

	it('ticks the run timer, "Saved …" and the latency together, each in a box of its own width, and moves nothing else in the header', async () => {
		const nodes = [{ id: 'g', kind: 'gain', position: { x: 0, y: 100 }, data: { gainDb: 0, bypassed: false } }];
		// Figures of every width in the UI's font ("1" is the narrowest), answered in turn.
		const latencies = [11, 66, 21, 48, 17, 90, 63, 55];
		const page = await open('/pipelines/p', {
			stores: pipelinesFile([storedPipeline('p', 'Steady', nodes)]),
			clock: true,
			handlers: {
				output_latency_ms: `(_args, core) => core.running ? ${JSON.stringify(latencies)}[(window.testState.asked = (window.testState.asked ?? -1) + 1) % ${latencies.length}] : 0`
			}
		});
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		await page.getByTestId('saved-indicator').getByText('Saved just now').waitFor();
		// Started off the saved indicator's second, as a person presses Start at any moment.
		await page.clock.runFor(300);
		await page.getByRole('button', { name: 'Start', exact: true }).click();
		await page.getByTestId('running-time').getByText('0:00').waitFor();

		// Each 50 ms: the three read-outs' texts and boxes, and where everything else in the header is.
		const look = () =>
			page.evaluate(() => {
				const header = document.querySelector('header.page-header')!;
				const box = (element: Element | null) => {
					const r = element?.getBoundingClientRect();
					return r ? { left: r.left, width: r.width } : null;
				};
				const readout = (element: Element | null) => ({ text: element?.textContent?.trim() ?? '', ...box(element?.querySelector('.steady') ?? element ?? null) });
				const others = [...header.querySelectorAll('a, input, button')].map((element) => box(element)!.left);
				return {
					timer: readout(header.querySelector('[data-testid="running-time"]')),
					latency: readout(header.querySelector('[title^="Total latency"]')),
					saved: readout(header.querySelector('[data-testid="saved-indicator"]')),
					others
				};
			});
		const shape = (text: string) => text.replace(/[0-9]/g, '#');
		const looks = [await look()];
		for (let step = 0; step < 14_000 / 50; step++) {
			await page.clock.runFor(50);
			looks.push(await look());
		}
		const changed = (name: 'timer' | 'latency' | 'saved') =>
			looks.flatMap((now, i) => (i > 0 && now[name].text !== looks[i - 1][name].text ? [i] : []));
		// The read-outs tick at their rates, on one clock: every second a change of all three, every half second
		// one of the latency.
		expect(changed('timer').length).toBeGreaterThanOrEqual(13);
		expect(changed('saved').length).toBeGreaterThanOrEqual(10);
		expect(changed('saved').filter((i) => !changed('timer').includes(i))).toEqual([]);
		expect(changed('latency').filter((i) => !changed('timer').includes(i)).length).toBeGreaterThanOrEqual(12);
		expect(changed('latency').filter((i) => changed('timer').includes(i)).length).toBeGreaterThanOrEqual(12);
		// While no read-out changes its shape (9:59 to 10:00, "9s ago" to "10s ago"), no box changes its width and
		// nothing in the header moves.
		const moved = looks.flatMap((now, i) => {
			const before = looks[i - 1];
			if (i === 0 || (['timer', 'latency', 'saved'] as const).some((name) => shape(now[name].text) !== shape(before[name].text))) return [];
			const same = (['timer', 'latency', 'saved'] as const).every((name) => now[name].left === before[name].left && now[name].width === before[name].width);
			return same && now.others.every((left, k) => left === before.others[k]) ? [] : [`${before.saved.text} ${before.timer.text} ${before.latency.text} -> ${now.saved.text} ${now.timer.text} ${now.latency.text}`];
		});
		expect(moved).toEqual([]);
		await page.context().close();
	});

	it('leaves a pipeline the editor does not show running as it is', async () => {
		const nodes = [{ id: 'g', kind: 'gain', position: { x: 100, y: 100 }, data: { gainDb: 0, bypassed: false } }];
		const page = await open('/pipelines/b', {
			stores: pipelinesFile([storedPipeline('a', 'Playing'), storedPipeline('b', 'Edited', nodes)]),
			clock: true
		});
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		await page.evaluate(() => (window as unknown as { __tesselTest: { start(id: string): Promise<void> } }).__tesselTest.start('a'));
		await page.getByRole('button', { name: 'Stop' }).waitFor();
		await page.getByRole('button', { name: 'Add Gain' }).click();
		await page.clock.runFor(1000);
		expect(await fakeCalls(page, 'reconcile_pipeline')).toHaveLength(0);
		await page.context().close();
	});

	it('lets a user pick devices on the microphone and speaker, follows their volume, and meters their channels', async () => {
		const nodes = [
			{ id: 'm', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: null } },
			{ id: 's', kind: 'speaker', position: { x: 320, y: 0 }, data: { deviceId: 'Unplugged' } },
			{ id: 'a', kind: 'systemAudio', position: { x: 0, y: 300 }, data: { excludeCurrentApp: true, volume: 1 } }
		];
		const page = await open('/pipelines/p', {
			stores: pipelinesFile([storedPipeline('p', 'Devices', nodes)]),
			handlers: {
				get_device_volume: "(args) => (args.kind === 'output' ? { scalar: 0.25, db: -12 } : window.testState.micVolume ?? { scalar: 0.5, db: -6 })",
				set_device_volume: '(args) => { window.testState.micVolume = { scalar: args.scalar, db: 0 }; return null; }'
			}
		});
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		const node = (id: string) => page.locator(`.svelte-flow__node[data-id="${id}"]`);
		const handles = (id: string, type: string) => node(id).locator(`.svelte-flow__handle.${type}`).evaluateAll((all) => all.map((h) => h.getAttribute('data-handleid')));
		await node('s').getByText('Selected device not available').waitFor();
		expect(await handles('s', 'target')).toEqual([]);
		expect(await handles('m', 'source')).toEqual([]);

		await node('m').getByRole('button', { name: '— Select microphone —' }).click();
		expect(await fakeCalls(page, 'list_input_devices')).toHaveLength(2);
		await page.keyboard.type('fake');
		await page.keyboard.press('Enter');
		await node('m').getByText('48 kHz · 2 ch · f32').waitFor();
		expect(((await editor(page, 'getSnapshot')) as Doc).nodes[0].data).toEqual({ deviceId: 'Fake Microphone' });
		expect(await node('m').locator('.meter .label').allTextContents()).toEqual(['L', 'R']);
		expect(await handles('m', 'source')).toEqual(['ch1', 'ch2']);
		const gain = node('m').getByRole('slider', { name: 'Gain' });
		expect(await node('m').getByRole('textbox', { name: 'Gain value' }).inputValue()).toBe('50%');
		await gain.focus();
		await page.keyboard.press('ArrowUp');
		await expect.poll(() => fakeCalls(page, 'set_device_volume').then((c) => c.map((call) => call.args))).toEqual([
			{ kind: 'input', name: 'Fake Microphone', scalar: 0.51 }
		]);
		await emit(page, 'audio://meter', { nodeId: 'm', peaks: [0.5, 0.5, 0.5], rms: [0, 0, 0] });
		await expect.poll(() => node('m').locator('.meter .label').allTextContents()).toEqual(['ch1', 'ch2', 'ch3']);
		expect(await handles('m', 'source')).toEqual(['ch1', 'ch2', 'ch3']);

		await node('s').getByRole('button', { name: '— Select output —' }).click();
		await page.getByRole('option', { name: 'Fake Speakers' }).click();
		await node('s').getByRole('slider', { name: 'Volume' }).waitFor();
		expect(await handles('s', 'target')).toEqual(['ch1', 'ch2']);
		// The speaker shows what leaves the device: a full-scale signal at -12 dB sits at 80 %.
		await emit(page, 'audio://meter', { nodeId: 's', peaks: [1, 1], rms: [0, 0] });
		await expect.poll(() => node('s').locator('.meter .fill:not(.ghost)').first().evaluate((el) => (el as HTMLElement).style.clipPath)).toBe('inset(0px 20% 0px 0px)');

		const volume = node('a').getByRole('slider', { name: 'Volume' });
		await volume.focus();
		await page.keyboard.press('ArrowDown');
		await expect.poll(() => fakeCalls(page, 'set_input_volume').then((c) => c.map((call) => call.args))).toEqual([{ nodeId: 'a', scalar: 0.99 }]);
		expect(((await editor(page, 'getSnapshot')) as Doc).nodes[2].data.volume).toBe(0.99);
		expect(await node('a').getByText('Exclude this app').count()).toBe(0);
		await page.screenshot({ path: screenshotPath('editor-devices') });
		await page.context().close();
	});

	it('shows a refused re-wire as a toast beside the palette and keeps the edit', async () => {
		const nodes = [{ id: 'g', kind: 'gain', position: { x: 100, y: 100 }, data: { gainDb: 0, bypassed: false } }];
		const page = await open('/pipelines/p', {
			stores: pipelinesFile([storedPipeline('p', 'Refused', nodes)]),
			handlers: { reconcile_pipeline: "() => { throw 'invalid graph: the gain is unhappy'; }" }
		});
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.getByRole('button', { name: 'Start' }).click();
		await page.getByRole('button', { name: 'Stop' }).waitFor();
		await page.locator('.svelte-flow__node[data-id="g"]').getByRole('button', { name: 'ON' }).click();
		const toast = page.getByText('invalid graph: the gain is unhappy');
		await toast.waitFor();
		const box = (await toast.boundingBox())!;
		expect(box.x + box.width).toBeLessThanOrEqual(1200 - 18 * 16);
		expect(((await editor(page, 'getSnapshot')) as Doc).nodes[0].data.bypassed).toBe(true);
		await page.screenshot({ path: screenshotPath('editor-refused-rewire') });
		await page.context().close();
	});

	it('sends a re-wire still waiting when the editor closes, so the engine runs what was saved', async () => {
		const nodes = [{ id: 'g', kind: 'gain', position: { x: 100, y: 100 }, data: { gainDb: 0, bypassed: false } }];
		const page = await open('/pipelines/p', { stores: pipelinesFile([storedPipeline('p', 'Leaving', nodes)]), clock: true });
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		await page.getByRole('button', { name: 'Start' }).click();
		await page.getByRole('button', { name: 'Stop' }).waitFor();
		await page.locator('.svelte-flow__node[data-id="g"]').getByRole('button', { name: 'ON' }).click();
		await page.clock.runFor(100);
		expect(await fakeCalls(page, 'reconcile_pipeline')).toHaveLength(0);
		await page.getByRole('link', { name: '← Back' }).click();
		// The router moves on its own timers; 100 ms more stays within the 400 ms the re-wire waits for.
		await page.clock.runFor(100);
		await page.waitForURL(run.server.origin + '/');
		await expect.poll(() => fakeCalls(page, 'reconcile_pipeline').then((c) => c.length)).toBe(1);
		const calls = await fakeCalls(page, 'reconcile_pipeline');
		expect(calls[0].args).toMatchObject({ graph: { nodes: [{ id: 'g', data: { bypassed: true } }] } });
		await expect.poll(async () => (await stored(page, 'p'))?.nodes[0].data.bypassed).toBe(true);
		await page.context().close();
	});

	it('sends a device volume dragged while running to the device, one value per frame, without a re-wire', async () => {
		const nodes = [
			{ id: 'm', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: 'Fake Microphone' } },
			{ id: 's', kind: 'speaker', position: { x: 350, y: 0 }, data: { deviceId: 'Fake Speakers' } }
		];
		const edges = [{ id: 'e1', source: 'm', sourceHandle: 'ch1', target: 's', targetHandle: 'ch1' }];
		const page = await open('/pipelines/p', {
			stores: pipelinesFile([storedPipeline('p', 'Dragged', nodes, edges)]),
			clock: true,
			handlers: {
				get_device_volume: '() => window.testState.volume ?? { scalar: 1, db: 0 }',
				set_device_volume: '(args) => { window.testState.volume = { scalar: args.scalar, db: 20 * Math.log10(Math.max(args.scalar, 1e-6)) }; return null; }'
			}
		});
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 600));
		await page.getByRole('button', { name: 'Start' }).click();
		await page.getByRole('button', { name: 'Stop' }).waitFor();
		const slider = page.locator('.svelte-flow__node[data-id="m"]').getByRole('slider', { name: 'Gain' });
		await slider.waitFor();
		const box = (await slider.boundingBox())!;
		const y = box.y + box.height / 2;
		// Two pointer moves inside each display frame: only the frame's latest value goes out.
		await page.mouse.move(box.x + box.width - 2, y);
		await page.mouse.down();
		for (const frame of [[0.9, 0.85], [0.7, 0.65], [0.5, 0.45]]) {
			for (const share of frame) await page.mouse.move(box.x + box.width * share, y);
			await page.clock.runFor(17);
		}
		await page.mouse.up();
		await page.clock.runFor(1000);
		const sent = (await fakeCalls(page, 'set_device_volume')).map((call) => call.args as { kind: string; name: string; scalar: number });
		expect(sent.map(({ kind, name }) => ({ kind, name }))).toEqual(sent.map(() => ({ kind: 'input', name: 'Fake Microphone' })));
		expect(sent.length).toBe(3);
		expect(sent.map((call) => call.scalar)).toEqual([...sent.map((call) => call.scalar)].sort((a, b) => b - a));
		expect(sent.at(-1)!.scalar).toBeCloseTo(0.45, 1);
		expect(await fakeCalls(page, 'reconcile_pipeline')).toHaveLength(0);
		expect(await fakeCalls(page, 'update_effect')).toHaveLength(0);
		await page.context().close();
	});
});
