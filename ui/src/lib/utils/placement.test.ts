// The opening view and the place of a new node: a graph too wide for the view opens at the legible zoom with its
// top-left corner in view (one that fits is left to the ordinary fit), and a new node lands clear of the others
// inside the view, also in a small one, and inside it even when no free spot is left.
import { describe, expect, it } from 'vitest';
import { freePlace, NEW_NODE_SIZE, openingViewport, PLACE_GAP, scrollToShow, type Rect } from './placement';

describe('openingViewport', () => {
	it.each([
		['fits at zoom 1: the ordinary fit', { x: 0, y: 0, width: 600, height: 300 }, { width: 900, height: 700 }, null],
		['ten nodes in a row at 1200 x 800 would open at 0.52', { x: -40, y: 100, width: 2100, height: 400 }, { width: 900, height: 750 }, { x: PLACE_GAP + 40, y: PLACE_GAP - 100, zoom: 1 }],
		['no nodes', { x: 0, y: 0, width: 0, height: 0 }, { width: 900, height: 700 }, null]
	])('%s', (_, bounds, view, expected) => {
		expect(openingViewport(bounds, view)).toEqual(expected);
	});
});

describe('freePlace', () => {
	const inColumns = (spot: { x: number }, view: Rect) => spot.x >= view.x && spot.x + NEW_NODE_SIZE.width <= view.x + view.width;
	const free = (spot: { x: number; y: number }, taken: Rect[]) => {
		const box = { ...spot, ...NEW_NODE_SIZE };
		return taken.every((r) => box.x >= r.x + r.width || r.x >= box.x + box.width || box.y >= r.y + r.height || r.y >= box.y + box.height);
	};
	const cases: [string, Rect, Rect[], boolean][] = [
		['an empty view', { x: 0, y: 0, width: 900, height: 700 }, [], true],
		['beside a node at the top-left', { x: 0, y: 0, width: 900, height: 700 }, [{ x: 20, y: 20, width: 300, height: 250 }], true],
		['a panned view right of the nodes', { x: 2000, y: -300, width: 900, height: 700 }, [{ x: 0, y: 0, width: 300, height: 250 }], true],
		['under a row in a 490 px wide view (1024 x 640)', { x: 0, y: 0, width: 490, height: 560 }, [{ x: 30, y: 20, width: 420, height: 200 }], true],
		['below a view filled by a row of tall panels', { x: 0, y: 0, width: 490, height: 560 }, [{ x: 0, y: 0, width: 3400, height: 380 }], false]
	];
	it.each(cases)('%s', (_, view, taken, shown) => {
		const spot = freePlace(view, taken);
		expect(inColumns(spot, view)).toBe(true);
		expect(free(spot, taken)).toBe(true);
		expect(scrollToShow(view, spot) === 0).toBe(shown);
	});

	it('moves the view just enough to show a node placed below it, and never past its top', () => {
		const view = { x: 0, y: 0, width: 490, height: 560 };
		const spot = freePlace(view, [{ x: 0, y: 0, width: 3400, height: 380 }]);
		expect(spot.y + NEW_NODE_SIZE.height + PLACE_GAP - scrollToShow(view, spot)).toBe(view.y + view.height);
		// A measured node taller than the view: its top comes to the view's top.
		expect(scrollToShow(view, { x: 24, y: 430, height: 700 })).toBe(430 - PLACE_GAP);
		expect(scrollToShow(view, { x: 24, y: 24, height: 300 })).toBe(0);
	});
});
