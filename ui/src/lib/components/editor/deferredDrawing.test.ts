// What waits while the editor opens: only the cards, panels and cables the opening view leaves out, whatever the
// nodes' sizes and however much smaller than the window the canvas is (a card waits only when none of its cables can
// cross the view, wherever on the cards they end); nothing when the graph may open fitted. What waits is drawn
// after the opening frame, a few nodes per task, nearest first, then the cables, and no more once the canvas goes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openingViewport, type Rect } from '$lib/utils/placement';
import { getBezierPath, getSmoothStepPath, Position } from '@xyflow/svelte';
import { CABLES_PER_TASK, CARD_REACH, cableBox, DeferredDrawing, openingRegion, outsideRegion, PANELS_PER_TASK, wholeCardsWaiting } from './deferredDrawing.svelte';

const outsideOpeningView = (nodes: Parameters<typeof openingRegion>[0], view: { width: number; height: number }) => outsideRegion(nodes, openingRegion(nodes, view));

const grid = (count: number, columns: number, dx = 260, dy = 220, origin = { x: 0, y: 0 }) =>
	Array.from({ length: count }, (_, i) => ({ id: `n${i}`, position: { x: origin.x + (i % columns) * dx, y: origin.y + Math.floor(i / columns) * dy } }));

describe('outsideOpeningView', () => {
	const window = { width: 1200, height: 800 };
	it.each([
		['100 nodes in a 10-column grid', grid(100, 10), window],
		['the same grid placed left of and above the origin', grid(100, 10, 260, 220, { x: -3000, y: -1500 }), window],
		['a row too wide for the view', grid(12, 12, 300), { width: 1024, height: 640 }],
		['a column too tall for the view', grid(12, 1, 300, 260), window]
	])('%s: what the opening view shows keeps its panel, what it leaves out waits', (_, nodes, view) => {
		const waiting = new Set(outsideOpeningView(nodes, view));
		expect(waiting.size).toBeGreaterThan(0);
		// Any node sizes and any canvas inside the window: the view opens as the canvas opens it.
		for (const size of [{ width: 200, height: 120 }, { width: 320, height: 400 }])
			for (const canvas of [view, { width: view.width - 300, height: view.height - 48 }]) {
				const boxes: (Rect & { id: string })[] = nodes.map((node) => ({ id: node.id, ...node.position, ...size }));
				const left = Math.min(...boxes.map((b) => b.x));
				const top = Math.min(...boxes.map((b) => b.y));
				const bounds = { x: left, y: top, width: Math.max(...boxes.map((b) => b.x + b.width)) - left, height: Math.max(...boxes.map((b) => b.y + b.height)) - top };
				const opening = openingViewport(bounds, canvas)!;
				expect(opening).not.toBeNull();
				const onScreen = (b: Rect) => {
					const x = b.x * opening.zoom + opening.x;
					const y = b.y * opening.zoom + opening.y;
					return x < canvas.width && y < canvas.height && x + b.width * opening.zoom > 0 && y + b.height * opening.zoom > 0;
				};
				for (const box of boxes) if (onScreen(box)) expect(waiting.has(box.id), box.id).toBe(false);
			}
		// In a view as large as the window, a node whose corner is a column or a row past the view's edge waits.
		expect(waiting.has(nodes.at(-1)!.id)).toBe(true);
	});

	it.each([
		['no nodes', [], window],
		['ten nodes that fit at zoom 1', grid(10, 4), window],
		['one node', grid(1, 1), window],
		['nodes inside a group', [...grid(3, 3), { id: 'child', position: { x: 5000, y: 0 }, parentId: 'n0' }], window]
	])('%s: every panel is drawn at once', (_, nodes, view) => {
		expect(outsideOpeningView(nodes, view)).toEqual([]);
	});

	it('lists the nodes nearest the view first', () => {
		const nodes = grid(100, 10).reverse();
		const order = outsideOpeningView(nodes, window).map((id) => Number(id.slice(1)));
		const distance = (i: number) => Math.max(((i % 10) * 260) / 1200, (Math.floor(i / 10) * 220) / 800);
		for (let i = 1; i < order.length; i++) expect(distance(order[i])).toBeGreaterThanOrEqual(distance(order[i - 1]));
	});
});

describe('cableBox', () => {
	// Points along each shape's path between the ends, as the canvas draws them.
	const along = (d: string) => [...d.matchAll(/-?\d+(?:\.\d+)?(?:e-?\d+)?/g)].map(Number);
	it.each([
		['forwards', 0, 0, 400, 120],
		['backwards, a long way', 2600, 0, -20, 900],
		['backwards, short', 300, 40, 260, 40],
		['straight down', 0, 0, 0, 700]
	])('holds the whole course of a cable running %s', (_, sourceX, sourceY, targetX, targetY) => {
		const box = cableBox({ sourceX, sourceY, targetX, targetY });
		const ends = { sourceX, sourceY, targetX, targetY, sourcePosition: Position.Right, targetPosition: Position.Left };
		for (const d of [getBezierPath(ends)[0], getSmoothStepPath(ends)[0], getSmoothStepPath({ ...ends, borderRadius: 0 })[0]]) {
			const numbers = along(d);
			for (let i = 0; i + 1 < numbers.length; i += 2) {
				const [x, y] = [numbers[i], numbers[i + 1]];
				expect(x).toBeGreaterThan(box.x);
				expect(x).toBeLessThan(box.x + box.width);
				expect(y).toBeGreaterThan(box.y);
				expect(y).toBeLessThan(box.y + box.height);
			}
		}
	});
});

describe('wholeCardsWaiting', () => {
	const window = { width: 1200, height: 800 };
	// A chain through a 10-column grid (its row ends wired to the next row's start) and a cable from each node to
	// the one below it.
	const nodes = grid(100, 10);
	const cables = [
		...nodes.slice(1).map((node, i) => ({ source: `n${i}`, target: node.id })),
		...nodes.slice(10).map((node, i) => ({ source: `n${i}`, target: node.id }))
	];
	const region = openingRegion(nodes, window)!;
	const waiting = new Set(wholeCardsWaiting(nodes, cables, region, outsideRegion(nodes, region)));

	it('keeps every cable of a waiting card out of the view, wherever on the two cards it ends', () => {
		expect(waiting.size).toBeGreaterThan(30);
		const position = new Map(nodes.map((node) => [node.id, node.position]));
		// The corners of a card of any size within the reach, its handles standing out of its edges.
		const ends = (at: { x: number; y: number }) =>
			[-CARD_REACH.before, CARD_REACH.width].flatMap((dx) => [-CARD_REACH.before, CARD_REACH.height].map((dy) => ({ x: at.x + dx, y: at.y + dy })));
		for (const { source, target } of cables) {
			if (!waiting.has(source) && !waiting.has(target)) continue;
			for (const from of ends(position.get(source)!))
				for (const to of ends(position.get(target)!)) {
					const box = cableBox({ sourceX: from.x, sourceY: from.y, targetX: to.x, targetY: to.y });
					const crosses = box.x < region.right && box.y < region.bottom && box.x + box.width > region.left && box.y + box.height > region.top;
					expect(crosses, `${source} -> ${target}`).toBe(false);
				}
		}
	});

	it('draws at once the cards a cable into the view ends on, however far off they lie', () => {
		// The last node of the first row, off to the right, feeds the first of the second, which is in view.
		expect(waiting.has('n9')).toBe(false);
		expect(waiting.has('n10')).toBe(false);
		// The far corner waits.
		expect(waiting.has('n99')).toBe(true);
		const lone = [...grid(30, 30, 1300)];
		const far = wholeCardsWaiting(lone, [{ source: 'n0', target: 'n29' }], openingRegion(lone, window)!, outsideRegion(lone, openingRegion(lone, window)));
		expect(far).not.toContain('n29');
		expect(far).toContain('n28');
	});
});

describe('DeferredDrawing', () => {
	let frames: (() => void)[];
	beforeEach(() => {
		vi.useFakeTimers();
		frames = [];
		vi.stubGlobal('requestAnimationFrame', (callback: () => void) => frames.push(callback));
		vi.stubGlobal('cancelAnimationFrame', (id: number) => (frames[id - 1] = () => {}));
	});
	afterEach(() => {
		vi.useRealTimers();
		vi.unstubAllGlobals();
	});

	// 30 nodes one window apart in a row: the first in view, the rest waiting.
	const window = { width: 1200, height: 800 };
	const row = grid(30, 30, 1300);
	const waiting = row.slice(1).map((node) => node.id);
	const far = { sourceX: 30_000, sourceY: 0, targetX: 31_000, targetY: 0 };

	it('draws the waiting panels after the coming frame, a few per task, nearest first, then the cables', () => {
		const drawing = new DeferredDrawing(row, window);
		expect(drawing.panelWaits('n0')).toBe(false);
		expect(waiting.every((id) => drawing.panelWaits(id))).toBe(true);
		// A cable into the view is drawn at once; cables wholly outside it wait.
		expect(drawing.holdCable('in', { sourceX: 100, sourceY: 50, targetX: 2700, targetY: 50 })).toBe(false);
		const cables = Array.from({ length: CABLES_PER_TASK + 2 }, (_, i) => `c${i}`);
		for (const id of cables) expect(drawing.holdCable(id, far)).toBe(true);
		expect(drawing.count).toBe(waiting.length + cables.length);

		drawing.drawAfterFrame();
		vi.runOnlyPendingTimers();
		expect(drawing.count).toBe(waiting.length + cables.length);
		frames.shift()!();
		vi.advanceTimersToNextTimer();
		expect(waiting.filter((id) => !drawing.panelWaits(id))).toEqual(waiting.slice(0, PANELS_PER_TASK));
		// Once drawing has begun, a new cable is drawn at once.
		expect(drawing.holdCable('late', far)).toBe(false);
		vi.advanceTimersToNextTimer();
		vi.advanceTimersToNextTimer();
		expect(waiting.some((id) => drawing.panelWaits(id))).toBe(false);
		expect(cables.every((id) => drawing.cableWaits(id))).toBe(true);
		vi.advanceTimersToNextTimer();
		expect(drawing.count).toBe(2);
		vi.runAllTimers();
		expect(drawing.count).toBe(0);
		// Asked again, it has nothing left to do.
		drawing.drawAfterFrame();
		expect(frames).toHaveLength(0);
	});

	it('draws a waiting card with its panel in its turn and tells the canvas, whose cables wait for its handles', () => {
		// n5 and n6 are wired to each other only, n0 to n3: n3's card is drawn at once, with its panel waiting.
		const drawing = new DeferredDrawing(row, window, [
			{ source: 'n5', target: 'n6' },
			{ source: 'n0', target: 'n3' }
		]);
		const drawn: string[][] = [];
		drawing.onCardsDrawn = (ids) => drawn.push(ids);
		expect(drawing.cardWaits('n0')).toBe(false);
		expect(drawing.cardWaits('n3')).toBe(false);
		expect(drawing.panelWaits('n3')).toBe(true);
		expect(waiting.filter((id) => id !== 'n3').every((id) => drawing.cardWaits(id) && drawing.handlesWait(id))).toBe(true);
		drawing.drawAfterFrame();
		frames.shift()!();
		vi.advanceTimersToNextTimer();
		const first = waiting.slice(0, PANELS_PER_TASK);
		expect(drawn).toEqual([first.filter((id) => id !== 'n3')]);
		expect(first.some((id) => drawing.cardWaits(id) || drawing.panelWaits(id))).toBe(false);
		// Drawn, but their handles wait until the canvas has measured them.
		expect(drawing.handlesWait('n5')).toBe(true);
		const count = drawing.count;
		drawing.cardsMeasured(drawn[0]);
		expect(first.some((id) => drawing.handlesWait(id))).toBe(false);
		expect(drawing.count).toBe(count - drawn[0].length);
		expect(drawing.cardWaits(waiting[PANELS_PER_TASK])).toBe(true);
	});

	it('holds nothing for a graph that may open fitted', () => {
		const drawing = new DeferredDrawing(grid(10, 4), window);
		expect(drawing.count).toBe(0);
		expect(drawing.holdCable('c', far)).toBe(false);
	});

	it('draws nothing once stopped, before or after the frame', () => {
		const before = new DeferredDrawing(row, window);
		before.drawAfterFrame();
		before.stop();
		frames.shift()!();
		vi.runAllTimers();
		expect(before.count).toBe(waiting.length);

		const after = new DeferredDrawing(row, window);
		after.drawAfterFrame();
		frames.shift()!();
		vi.advanceTimersToNextTimer();
		after.stop();
		vi.runAllTimers();
		expect(after.count).toBe(waiting.length - PANELS_PER_TASK);
	});
});
