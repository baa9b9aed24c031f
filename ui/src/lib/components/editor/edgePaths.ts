// The cable path of the chosen shape between two handle positions, as the canvas's standard cables draw it.
import { getBezierPath, getSmoothStepPath, getStraightPath, type Position } from '@xyflow/svelte';
import type { EdgeShape } from '$lib/stores/edgeStyle.svelte';

export interface PathEnds {
	sourceX: number;
	sourceY: number;
	sourcePosition: Position;
	targetX: number;
	targetY: number;
	targetPosition: Position;
}

/** How far above and left of the canvas's origin a cable's drawing box begins (ChannelEdge's style sets the box). */
export const EDGE_BOX_ORIGIN = 100_000;

/**
 * Puts a marching cable's dashes on the page's one beat. A CSS animation starts when its element is first styled,
 * so cables drawn at different moments (wired one by one, pasted, brought back by undo or a snapshot) stepped
 * at moments of their own, and each distinct moment cost the web view a rendering pass of its own ten times a
 * second. Started at the document timeline's origin, every marching cable steps in the same frames.
 * The cables drawn in one update are put in step together, after it: reading an element's animations brings the
 * whole page's style up to date, and starting one again makes it stale, so doing it cable by cable restyled the
 * page once per cable (150 times when a large pipeline opened).
 */
export function marchInStep(path: Element): void {
	if (waiting.size === 0) queueMicrotask(putWaitingInStep);
	waiting.add(path);
}

const waiting = new Set<Element>();

// The marches put in step, kept so that holding them needs no search of the page's animations (which brings the
// whole page's style up to date first). A cable that is gone or no longer marches leaves its march idle; the marches
// of cables no longer on the page are let go whenever cables are drawn, so an editor that redraws its cables (undo,
// a snapshot, another pipeline) does not keep every cable it ever drew.
const marches = new Set<Animation>();

const targetOf = (animation: Animation) => (animation.effect instanceof KeyframeEffect ? animation.effect.target : null);

function putWaitingInStep(): void {
	const paths = new Set(waiting);
	waiting.clear();
	for (const march of marches) if (!targetOf(march)?.isConnected) marches.delete(march);
	for (const animation of animationsOf(paths)) {
		marches.add(animation);
		if (animation.startTime !== 0) animation.startTime = 0;
	}
}

/**
 * Holds the dashes of every marching cable still; returns the marches held, for `marchOn`. The states are all read
 * before anything changes: reading one brings the page's style up to date, so reading it after each change
 * restyled the page once per cable.
 */
export function holdMarches(): Animation[] {
	for (const march of marches) if (march.playState === 'idle' || !targetOf(march)?.isConnected) marches.delete(march);
	const held = [...marches].filter((march) => march.playState === 'running');
	for (const march of held) march.pause();
	return held;
}

/** How long after a drag is let go the held cables march on: one step of their dashes (ChannelEdge's style). */
export const MARCH_ON_DELAY_MS = 100;

/** Marches the held cables on, in step with every other (their states read first, as in `holdMarches`). */
export function marchOn(held: readonly Animation[]): void {
	for (const march of held.filter((march) => march.playState === 'paused')) march.startTime = 0;
}

/**
 * The animations of the elements `targets`, read in one pass over the document's animations: reading brings the
 * page's style up to date, so reading element by element, with changes between, would restyle it each time.
 */
export function animationsOf(targets: ReadonlySet<Element>): Animation[] {
	return document.getAnimations().filter((animation) => {
		const target = targetOf(animation);
		return target !== null && targets.has(target);
	});
}

export function cablePath(shape: EdgeShape, ends: PathEnds): string {
	switch (shape) {
		case 'straight':
			return getStraightPath(ends)[0];
		case 'step':
			return getSmoothStepPath({ ...ends, borderRadius: 0 })[0];
		case 'smoothstep':
			return getSmoothStepPath(ends)[0];
		default:
			return getBezierPath(ends)[0];
	}
}
