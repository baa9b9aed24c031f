// The effect panels of the nodes that the canvas's opening view leaves out. A graph too large for its view opens at
// the zoom floor with its top-left corner in view (see openingViewport), so the nodes placed below or right of the
// view are known before anything is laid out. Their cards are drawn at once with their channel columns (the cables'
// ends) and an empty space of the panel's width in place of the panel; the panels follow once the opening view is
// shown, a few nodes per task, nearest first. Opening a pipeline of 100 nodes then builds, styles and lays out the
// controls of the 16 it shows instead of all of them.
import { getContext, setContext } from 'svelte';
import { SvelteSet } from 'svelte/reactivity';
import { FIT_PADDING, OPENING_ZOOM_FLOOR, PLACE_GAP } from '$lib/utils/placement';

/** Panels drawn per task once the opening view is shown. */
export const PANELS_PER_TASK = 12;

interface PlacedNode {
	id: string;
	position: { x: number; y: number };
	parentId?: string;
}

/**
 * The ids of the nodes of `nodes` outside the opening view of a canvas at most `view` pixels large, nearest first;
 * none when the ordinary fit may show them all. Counted without the nodes' sizes, which only make the graph larger
 * (a lower fit) and move no node into view: the view's top-left corner is the nodes' own.
 */
export function outsideOpeningView(nodes: readonly PlacedNode[], view: { width: number; height: number }): string[] {
	// A child node's position is its parent's; such a graph is left as it is.
	if (nodes.length === 0 || nodes.some((node) => node.parentId !== undefined)) return [];
	let [left, top, right, bottom] = [Infinity, Infinity, -Infinity, -Infinity];
	for (const { position } of nodes) {
		left = Math.min(left, position.x);
		top = Math.min(top, position.y);
		right = Math.max(right, position.x);
		bottom = Math.max(bottom, position.y);
	}
	const fit = Math.min((view.width * (1 - 2 * FIT_PADDING)) / (right - left), (view.height * (1 - 2 * FIT_PADDING)) / (bottom - top), 1);
	if (!(fit < OPENING_ZOOM_FLOOR)) return [];
	const shownRight = left + (view.width - PLACE_GAP) / OPENING_ZOOM_FLOOR;
	const shownBottom = top + (view.height - PLACE_GAP) / OPENING_ZOOM_FLOOR;
	const distance = (node: PlacedNode) => Math.max((node.position.x - left) / view.width, (node.position.y - top) / view.height);
	return nodes
		.filter((node) => node.position.x >= shownRight || node.position.y >= shownBottom)
		.sort((a, b) => distance(a) - distance(b))
		.map((node) => node.id);
}

/** The nodes whose panels wait, and the drawing of them in turn. */
export class DeferredPanels {
	readonly #waiting: SvelteSet<string>;
	readonly #order: string[];
	#timer: ReturnType<typeof setTimeout> | null = null;
	#frame: number | null = null;

	constructor(ids: readonly string[]) {
		this.#order = [...ids];
		this.#waiting = new SvelteSet(ids);
	}

	/** Whether the panel of node `id` waits. */
	waits(id: string): boolean {
		return this.#waiting.has(id);
	}

	/** How many panels wait. */
	get count(): number {
		return this.#waiting.size;
	}

	/** Draws the waiting panels after the coming frame, PANELS_PER_TASK a task. */
	drawAfterFrame(): void {
		if (this.#order.length === 0 || this.#frame !== null || this.#timer !== null) return;
		this.#frame = requestAnimationFrame(() => {
			this.#frame = null;
			this.#timer = setTimeout(this.#step);
		});
	}

	#step = () => {
		this.#timer = null;
		for (const id of this.#order.splice(0, PANELS_PER_TASK)) this.#waiting.delete(id);
		if (this.#order.length > 0) this.#timer = setTimeout(this.#step);
	};

	/** Stops drawing (the canvas goes). */
	stop(): void {
		if (this.#frame !== null) cancelAnimationFrame(this.#frame);
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#frame = this.#timer = null;
	}
}

const key = Symbol('deferred panels');

export function setDeferredPanels(panels: DeferredPanels): void {
	setContext(key, panels);
}

/** The canvas's waiting panels; none outside a canvas (the palette's previews). */
export function deferredPanels(): DeferredPanels | undefined {
	return getContext<DeferredPanels | undefined>(key);
}
