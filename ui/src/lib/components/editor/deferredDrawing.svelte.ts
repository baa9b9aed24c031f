// What the canvas's opening view leaves out is drawn after it is shown. A graph too large for its view opens at the
// zoom floor with its top-left corner in view (see openingViewport), so the region it can show is known from the
// nodes' positions before anything is laid out. A node placed right of or below that region none of whose cables
// can cross it, wherever on the cards they end, waits whole: its canvas element holds an empty box in place of its
// card, and its cables, which have no handles to start from, are drawn with the card. The other nodes outside the
// region are drawn at once with their channel columns (the cables' ends) and an empty space of the panel's width in
// place of their effect panel, and the cables whose whole course lies outside it as their canvas element alone.
// What waits follows once the opening view is shown, a few nodes per task, nearest first, then the cables. Opening
// a pipeline of 100 nodes then builds, styles and lays out the cards, controls and cables of the part it shows
// instead of all of them.
import { getContext, setContext } from 'svelte';
import { SvelteSet } from 'svelte/reactivity';
import { FIT_PADDING, OPENING_ZOOM_FLOOR, PLACE_GAP, type Rect } from '$lib/utils/placement';

/** Cards or panels drawn per task once the opening view is shown. */
export const PANELS_PER_TASK = 12;
/** Cables drawn per task once every panel is. */
export const CABLES_PER_TASK = 48;

interface PlacedNode {
	id: string;
	position: { x: number; y: number };
	parentId?: string;
}

/** A cable between two nodes. */
interface PlacedCable {
	source: string;
	target: string;
}

/**
 * The box a node's card and its handles lie in before the card is laid out, from the node's position: with two
 * channels the largest cards measure about 440 by 520 px (the loudness meter, the WebRTC node), a level meter grows
 * by a row of about 18 px per channel, and a handle stands out of the card's edge by its own width.
 */
export const CARD_REACH = { before: 32, width: 720, height: 1000 };

/** A cable's two ends on the canvas. */
export interface CableEnds {
	sourceX: number;
	sourceY: number;
	targetX: number;
	targetY: number;
}

/** The part of the canvas (its own coordinates) a view at most `view` pixels large shows of `nodes` as it opens. */
export interface OpeningRegion {
	left: number;
	top: number;
	right: number;
	bottom: number;
}

/**
 * The region of the canvas that the opening view of `nodes` can show in a canvas at most `view` pixels large; null
 * when the ordinary fit may show them all. Counted without the nodes' sizes, which only make the graph larger (a
 * lower fit) and move nothing into view: the view's top-left corner is the nodes' own.
 */
export function openingRegion(nodes: readonly PlacedNode[], view: { width: number; height: number }): OpeningRegion | null {
	// A child node's position is its parent's; such a graph is left as it is.
	if (nodes.length === 0 || nodes.some((node) => node.parentId !== undefined)) return null;
	let [left, top, right, bottom] = [Infinity, Infinity, -Infinity, -Infinity];
	for (const { position } of nodes) {
		left = Math.min(left, position.x);
		top = Math.min(top, position.y);
		right = Math.max(right, position.x);
		bottom = Math.max(bottom, position.y);
	}
	const fit = Math.min((view.width * (1 - 2 * FIT_PADDING)) / (right - left), (view.height * (1 - 2 * FIT_PADDING)) / (bottom - top), 1);
	if (!(fit < OPENING_ZOOM_FLOOR)) return null;
	const margin = PLACE_GAP / OPENING_ZOOM_FLOOR;
	return { left: left - margin, top: top - margin, right: left + view.width / OPENING_ZOOM_FLOOR - margin, bottom: top + view.height / OPENING_ZOOM_FLOOR - margin };
}

/** The ids of the nodes of `nodes` whose top-left corner lies outside `region`, nearest first. */
export function outsideRegion(nodes: readonly PlacedNode[], region: OpeningRegion | null): string[] {
	if (!region) return [];
	const width = region.right - region.left;
	const height = region.bottom - region.top;
	const distance = (node: PlacedNode) => Math.max((node.position.x - region.left) / width, (node.position.y - region.top) / height);
	return nodes
		.filter((node) => node.position.x >= region.right || node.position.y >= region.bottom)
		.sort((a, b) => distance(a) - distance(b))
		.map((node) => node.id);
}

/**
 * A box holding the whole course of a cable between `ends` in any of the cable shapes, with its pins and stroke: a
 * curve's control points lie between its ends or, for a cable running backwards, at most 6.25·√distance beyond
 * them (the curve's offset for a reversed run); a step path runs 20 px out of its handles.
 */
export function cableBox(ends: CableEnds): Rect {
	const reach = 6.25 * Math.sqrt(Math.max(Math.abs(ends.targetX - ends.sourceX), Math.abs(ends.targetY - ends.sourceY))) + 40;
	const x = Math.min(ends.sourceX, ends.targetX) - reach;
	const y = Math.min(ends.sourceY, ends.targetY) - reach;
	return { x, y, width: Math.abs(ends.targetX - ends.sourceX) + 2 * reach, height: Math.abs(ends.targetY - ends.sourceY) + 2 * reach };
}

const crosses = (box: Rect, region: OpeningRegion) =>
	box.x < region.right && box.y < region.bottom && box.x + box.width > region.left && box.y + box.height > region.top;

/**
 * The ids of the nodes of `outside` (nodes outside `region`) none of whose `cables` can cross `region`, wherever on
 * the two cards they end: the box of a cable between the far corners of both cards' reach holds the course of every
 * cable between points inside them (a cable's box grows with the distance of its ends).
 */
export function wholeCardsWaiting(nodes: readonly PlacedNode[], cables: readonly PlacedCable[], region: OpeningRegion, outside: readonly string[]): string[] {
	const positions = new Map(nodes.map((node) => [node.id, node.position]));
	const reaching = new Set<string>();
	for (const { source, target } of cables) {
		const a = positions.get(source);
		const b = positions.get(target);
		if (!a || !b) continue;
		const box = cableBox({
			sourceX: Math.min(a.x, b.x) - CARD_REACH.before,
			sourceY: Math.min(a.y, b.y) - CARD_REACH.before,
			targetX: Math.max(a.x, b.x) + CARD_REACH.width,
			targetY: Math.max(a.y, b.y) + CARD_REACH.height
		});
		if (!crosses(box, region)) continue;
		reaching.add(source);
		reaching.add(target);
	}
	return outside.filter((id) => !reaching.has(id));
}

/** The nodes whose cards or panels wait and the cables whose drawing waits, and the drawing of them in turn. */
export class DeferredDrawing {
	readonly #region: OpeningRegion | null;
	readonly #panels: SvelteSet<string>;
	readonly #cards: SvelteSet<string>;
	// Cards drawn whose handles the canvas has not measured yet.
	readonly #unmeasured = new SvelteSet<string>();
	readonly #cables = new SvelteSet<string>();
	readonly #panelOrder: string[];
	readonly #cableOrder: string[] = [];
	#started = false;
	#timer: ReturnType<typeof setTimeout> | null = null;
	#frame: number | null = null;
	/** Told the nodes whose cards a task has just drawn, to measure their handles and then call `cardsMeasured`. */
	onCardsDrawn: ((ids: string[]) => void) | null = null;

	constructor(nodes: readonly PlacedNode[], view: { width: number; height: number }, cables: readonly PlacedCable[] = []) {
		this.#region = openingRegion(nodes, view);
		this.#panelOrder = outsideRegion(nodes, this.#region);
		this.#panels = new SvelteSet(this.#panelOrder);
		this.#cards = new SvelteSet(this.#region ? wholeCardsWaiting(nodes, cables, this.#region, this.#panelOrder) : []);
	}

	/** Whether the whole card of node `id` waits (and with it its cables). */
	cardWaits(id: string): boolean {
		return this.#cards.has(id);
	}

	/** Whether the handles of node `id` are not yet where its card puts them: its card waits or was just drawn. */
	handlesWait(id: string): boolean {
		return this.#cards.has(id) || this.#unmeasured.has(id);
	}

	/** The handles of the cards of `ids` are measured. */
	cardsMeasured(ids: readonly string[]): void {
		for (const id of ids) this.#unmeasured.delete(id);
	}

	/** Whether the panel of node `id` waits. */
	panelWaits(id: string): boolean {
		return this.#panels.has(id);
	}

	/**
	 * Whether cable `id`, drawn between `ends` as the canvas opens, is left out of the opening view and waits (it
	 * then does until its turn); a cable drawn once the waiting ones are being drawn never waits.
	 */
	holdCable(id: string, ends: CableEnds): boolean {
		if (this.#started || !this.#region) return false;
		if (crosses(cableBox(ends), this.#region)) return false;
		this.#cables.add(id);
		this.#cableOrder.push(id);
		return true;
	}

	/** Whether cable `id` waits. */
	cableWaits(id: string): boolean {
		return this.#cables.has(id);
	}

	/** How many panels (a waiting card's among them), drawn cards' handles and cables wait. */
	get count(): number {
		return this.#panels.size + this.#unmeasured.size + this.#cables.size;
	}

	/** Draws what waits after the coming frame: PANELS_PER_TASK cards or panels a task, then CABLES_PER_TASK cables. */
	drawAfterFrame(): void {
		if (this.#frame !== null || this.#timer !== null || this.#started) return;
		this.#frame = requestAnimationFrame(() => {
			this.#frame = null;
			this.#timer = setTimeout(this.#step);
		});
	}

	#step = () => {
		this.#timer = null;
		this.#started = true;
		if (this.#panelOrder.length > 0) {
			const drawn = this.#panelOrder.splice(0, PANELS_PER_TASK);
			const cards = drawn.filter((id) => this.#cards.has(id));
			for (const id of cards) {
				if (this.onCardsDrawn) this.#unmeasured.add(id);
				this.#cards.delete(id);
			}
			for (const id of drawn) this.#panels.delete(id);
			if (cards.length > 0) this.onCardsDrawn?.(cards);
		} else for (const id of this.#cableOrder.splice(0, CABLES_PER_TASK)) this.#cables.delete(id);
		if (this.#panelOrder.length + this.#cableOrder.length > 0) this.#timer = setTimeout(this.#step);
	};

	/** Stops drawing (the canvas goes). */
	stop(): void {
		if (this.#frame !== null) cancelAnimationFrame(this.#frame);
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#frame = this.#timer = null;
	}
}

const key = Symbol('deferred drawing');

export function setDeferredDrawing(drawing: DeferredDrawing): void {
	setContext(key, drawing);
}

/** The canvas's waiting panels and cables; none outside a canvas (the palette's previews). */
export function deferredDrawing(): DeferredDrawing | undefined {
	return getContext<DeferredDrawing | undefined>(key);
}
