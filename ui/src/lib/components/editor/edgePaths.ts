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
