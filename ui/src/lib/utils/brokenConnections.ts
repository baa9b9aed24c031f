// Cables whose handle no longer exists ("broken"): resolving both ends against the nodes' measured handles, the
// straight line the overlay draws for them, and the note shown under a node where broken cables end. Pure; the
// canvas's measured nodes are handed in.
import { borderPoint, rectCentre, type Point, type Rect } from './geometry';
import type { CanvasEdge } from './pipelineDocument';

export interface MeasuredHandle {
	id?: string | null;
	x: number;
	y: number;
	width: number;
	height: number;
}

export interface MeasuredNode {
	id: string;
	kind: string;
	rect: Rect;
	sources: readonly MeasuredHandle[];
	targets: readonly MeasuredHandle[];
}

type End = { handle: Point } | { node: MeasuredNode };

export interface BrokenCable {
	id: string;
	from: Point;
	to: Point;
	/** The nodes at whose border the cable ends because the handle is gone. */
	nodeEnds: string[];
}

function resolveEnd(node: MeasuredNode | undefined, handleId: string | null | undefined, side: 'sources' | 'targets'): End | null {
	if (!node || !(node.rect.width > 0) || !(node.rect.height > 0)) return null;
	const handles = node[side];
	const handle = handleId ? handles.find((h) => h.id === handleId) : handles[0];
	if (!handle) return { node };
	return { handle: { x: node.rect.x + handle.x + handle.width / 2, y: node.rect.y + handle.y + handle.height / 2 } };
}

const anchor = (end: End): Point => ('handle' in end ? end.handle : rectCentre(end.node.rect));
const point = (end: End, other: End): Point => ('handle' in end ? end.handle : borderPoint(end.node.rect, anchor(other)));

export function findBrokenCables(edges: readonly CanvasEdge[], nodes: ReadonlyMap<string, MeasuredNode>): BrokenCable[] {
	const broken: BrokenCable[] = [];
	for (const edge of edges) {
		const source = resolveEnd(nodes.get(edge.source), edge.sourceHandle, 'sources');
		const target = resolveEnd(nodes.get(edge.target), edge.targetHandle, 'targets');
		if (!source || !target || ('handle' in source && 'handle' in target)) continue;
		const nodeEnds = [source, target].flatMap((end) => ('node' in end ? [end.node.id] : []));
		broken.push({ id: edge.id, from: point(source, target), to: point(target, source), nodeEnds });
	}
	return broken;
}

/** The note under a node where `count` broken cables end; device nodes are told to pick another device. */
export function brokenNote(count: number, deviceNode: boolean): string {
	const one = count === 1;
	return (
		(one ? 'A cable is' : `${count} cables are`) +
		' still plugged in here, but there is nowhere to take ' +
		(one ? 'it' : 'them') +
		' right now. ' +
		(deviceNode
			? 'Pick a device with enough channels, or remove the '
			: 'This node passes channels through, so its outputs disappear once its input is disconnected. Feed it again, or remove the ') +
		(one ? 'cable' : 'cables') +
		'.'
	);
}
