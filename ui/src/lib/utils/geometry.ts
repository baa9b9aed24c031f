// Plane geometry of the editor's overlays: where a ray from a rectangle's centre leaves its border (the broken
// cable's end on a node whose handle is gone) and whether a point lies in a rectangle (cables inside the
// selection box). Pure.

export interface Point {
	x: number;
	y: number;
}

export interface Rect {
	x: number;
	y: number;
	width: number;
	height: number;
}

export const rectCentre = (rect: Rect): Point => ({ x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 });

/**
 * The point where the ray from the rectangle's centre towards `toward` crosses its border, moved `outset`
 * further along the ray; the centre itself when `toward` is the centre.
 */
export function borderPoint(rect: Rect, toward: Point, outset = 5): Point {
	const centre = rectCentre(rect);
	const dx = toward.x - centre.x;
	const dy = toward.y - centre.y;
	if (dx === 0 && dy === 0) return centre;
	const sx = dx === 0 ? Infinity : rect.width / 2 / Math.abs(dx);
	const sy = dy === 0 ? Infinity : rect.height / 2 / Math.abs(dy);
	const scale = Math.min(sx, sy);
	const length = Math.hypot(dx, dy);
	const along = scale + outset / length;
	return { x: centre.x + dx * along, y: centre.y + dy * along };
}

/** Whether the point lies inside the rectangle, borders included. */
export function inRect(point: Point, rect: Rect): boolean {
	return point.x >= rect.x && point.x <= rect.x + rect.width && point.y >= rect.y && point.y <= rect.y + rect.height;
}
