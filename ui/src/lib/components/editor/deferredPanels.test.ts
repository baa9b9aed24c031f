// Which panels wait while the editor opens: only those of nodes the opening view leaves out, whatever the nodes'
// sizes and however much smaller than the window the canvas is; none when the graph may open fitted. The waiting
// panels are drawn after the opening frame, a few per task, nearest first, and no more once the canvas goes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openingViewport, type Rect } from '$lib/utils/placement';
import { DeferredPanels, outsideOpeningView, PANELS_PER_TASK } from './deferredPanels.svelte';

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

describe('DeferredPanels', () => {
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

	const ids = Array.from({ length: 30 }, (_, i) => `n${i}`);

	it('draws the waiting panels after the coming frame, a few per task, in order', () => {
		const panels = new DeferredPanels(ids);
		panels.drawAfterFrame();
		vi.runOnlyPendingTimers();
		expect(panels.count).toBe(30);
		frames.shift()!();
		expect(panels.count).toBe(30);
		vi.advanceTimersToNextTimer();
		expect(panels.count).toBe(30 - PANELS_PER_TASK);
		expect(panels.waits('n0')).toBe(false);
		expect(panels.waits(`n${PANELS_PER_TASK}`)).toBe(true);
		vi.runAllTimers();
		expect(panels.count).toBe(0);
		// Asked again, it has nothing left to do.
		panels.drawAfterFrame();
		expect(frames).toHaveLength(0);
	});

	it('draws nothing once stopped, before or after the frame', () => {
		const before = new DeferredPanels(ids);
		before.drawAfterFrame();
		before.stop();
		frames.shift()!();
		vi.runAllTimers();
		expect(before.count).toBe(30);

		const after = new DeferredPanels(ids);
		after.drawAfterFrame();
		frames.shift()!();
		vi.advanceTimersToNextTimer();
		after.stop();
		vi.runAllTimers();
		expect(after.count).toBe(30 - PANELS_PER_TASK);
	});
});
