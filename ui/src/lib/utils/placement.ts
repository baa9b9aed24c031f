// Where the editor's view and its new nodes go: the opening view, which never zooms out below the level at which
// the nodes' text stays legible, and the free place in view for a node added without a position. Pure; the
// editor canvas gives the measured view and nodes.

export interface Rect {
	x: number;
	y: number;
	width: number;
	height: number;
}

/** The nodes' controls write 11 px text at zoom 1: below zoom 1 it is smaller than 11 px on the screen. */
export const NODE_TEXT_PX = 11;
export const LEGIBLE_TEXT_PX = 11;
export const OPENING_ZOOM_FLOOR = LEGIBLE_TEXT_PX / NODE_TEXT_PX;
/** The fit's margin around the nodes, as a share of the view (the canvas component's default). */
export const FIT_PADDING = 0.1;
/** What a node not measured yet is taken to cover: about the widest effect panel with its channel columns. */
export const NEW_NODE_SIZE = { width: 320, height: 240 } as const;
/** Room kept between a new node, the others and the view's edge. */
export const PLACE_GAP = 24;

/**
 * The viewport that opens a canvas whose nodes cover `bounds` in a view of `view` pixels, when fitting them all
 * would go below the zoom floor: the floor, with the nodes' top-left corner a margin inside the view. Null when
 * the ordinary fit (at most zoom 1) stays at or above the floor.
 */
export function openingViewport(bounds: Rect, view: { width: number; height: number }): { x: number; y: number; zoom: number } | null {
	if (bounds.width <= 0 || bounds.height <= 0 || view.width <= 0 || view.height <= 0) return null;
	const fit = Math.min((view.width * (1 - 2 * FIT_PADDING)) / bounds.width, (view.height * (1 - 2 * FIT_PADDING)) / bounds.height, 1);
	if (fit >= OPENING_ZOOM_FLOOR) return null;
	const zoom = OPENING_ZOOM_FLOOR;
	return { x: PLACE_GAP - bounds.x * zoom, y: PLACE_GAP - bounds.y * zoom, zoom };
}

const overlaps = (a: Rect, b: Rect) =>
	a.x < b.x + b.width + PLACE_GAP && b.x < a.x + a.width + PLACE_GAP && a.y < b.y + b.height + PLACE_GAP && b.y < a.y + a.height + PLACE_GAP;

/**
 * The top-left corner for a new node clear of every rectangle in `taken`, within the columns of `view` (canvas
 * coordinates): the first free spot scanning rows from the view's top-left corner, continuing below the view when
 * it is full (there is always room below the lowest node). The caller brings a spot below the view into view.
 */
export function freePlace(view: Rect, taken: readonly Rect[]): { x: number; y: number } {
	const size = NEW_NODE_SIZE;
	const left = view.x + PLACE_GAP;
	const top = view.y + PLACE_GAP;
	const right = Math.max(left, view.x + view.width - PLACE_GAP - size.width);
	const lowest = Math.max(top, ...taken.map((rect) => rect.y + rect.height + PLACE_GAP));
	const step = 20;
	for (let y = top; y < lowest + step; y += step) {
		for (let x = left; x <= right; x += step) {
			const spot = { x, y, width: size.width, height: size.height };
			if (!taken.some((rect) => overlaps(spot, rect))) return { x: Math.round(x), y: Math.round(y) };
		}
	}
	return { x: Math.round(left), y: Math.round(lowest + PLACE_GAP) };
}

/**
 * How far the view must move down (canvas pixels) to show a node at `spot` of `height` (the size a new node is
 * taken to have until it is measured) whole, keeping its top in view when it is taller than the view; 0 when
 * it shows.
 */
export function scrollToShow(view: Rect, spot: { x: number; y: number; height?: number }): number {
	const height = spot.height ?? NEW_NODE_SIZE.height;
	const needed = spot.y + height + PLACE_GAP - (view.y + view.height);
	return Math.max(0, Math.min(needed, spot.y - PLACE_GAP - view.y));
}
