// Copy and paste of nodes with the cables between them. The clipboard outlives the editor (the pipeline store
// keeps it), so content copied in one pipeline pastes into another. Pastes without a position cascade: each
// lands 50 px right and down of the previous one. Plain logic over canvas elements; ids come from the caller.
import type { NodeData } from '$lib/nodes/nodeDataDefaults';
import { canvasNode } from '$lib/nodes/canvasNodes';
import { CHANNEL_EDGE_TYPE, type CanvasEdge, type CanvasNode } from './pipelineDocument';

export const PASTE_OFFSET = 50;

export interface ClipboardContent {
	/** The group's reference point: its smallest x and y at copy time, then where the last paste put it. */
	origin: { x: number; y: number };
	nodes: { kind: string; data: NodeData; dx: number; dy: number }[];
	/** Cables between copied nodes, their ends as indexes into `nodes`. */
	edges: { source: number; target: number; sourceHandle?: string; targetHandle?: string }[];
}

const deepCopy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

/** The clipboard content for the nodes (canvas order) and the cables between them; null for no nodes. */
export function copyNodes(nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]): ClipboardContent | null {
	if (nodes.length === 0) return null;
	const origin = { x: Math.min(...nodes.map((n) => n.position.x)), y: Math.min(...nodes.map((n) => n.position.y)) };
	const position = new Map(nodes.map((node, i) => [node.id, i]));
	const copied: ClipboardContent['edges'] = [];
	for (const edge of edges) {
		const source = position.get(edge.source);
		const target = position.get(edge.target);
		if (source === undefined || target === undefined) continue;
		const cable: ClipboardContent['edges'][number] = { source, target };
		if (edge.sourceHandle) cable.sourceHandle = edge.sourceHandle;
		if (edge.targetHandle) cable.targetHandle = edge.targetHandle;
		copied.push(cable);
	}
	return {
		origin,
		nodes: nodes.map((node) => ({
			kind: String(node.type),
			data: deepCopy(node.data ?? {}),
			dx: node.position.x - origin.x,
			dy: node.position.y - origin.y
		})),
		edges: copied
	};
}

export interface Pasted {
	nodes: CanvasNode[];
	edges: CanvasEdge[];
	clipboard: ClipboardContent;
}

/**
 * The canvas after pasting: the existing nodes deselected, then the pasted ones (new ids, selected, no explicit
 * size) at `at` or, without it, 50 px right and down of the clipboard's origin; the existing cables, then the
 * copied ones between the new nodes. The returned clipboard has its origin at the placement point. Null when
 * there is nothing to paste.
 */
export function pasteClipboard(
	clipboard: ClipboardContent | null,
	nodes: readonly CanvasNode[],
	edges: readonly CanvasEdge[],
	newId: () => string,
	at?: { x: number; y: number }
): Pasted | null {
	if (!clipboard || clipboard.nodes.length === 0) return null;
	const place = at ?? { x: clipboard.origin.x + PASTE_OFFSET, y: clipboard.origin.y + PASTE_OFFSET };
	const ids = clipboard.nodes.map(() => newId());
	const pastedNodes: CanvasNode[] = clipboard.nodes.map((node, i) => ({
		...canvasNode(ids[i], node.kind, { x: place.x + node.dx, y: place.y + node.dy }, deepCopy(node.data)),
		selected: true
	}));
	const pastedEdges: CanvasEdge[] = clipboard.edges.map((edge) => ({
		id: newId(),
		type: CHANNEL_EDGE_TYPE,
		source: ids[edge.source],
		sourceHandle: edge.sourceHandle,
		target: ids[edge.target],
		targetHandle: edge.targetHandle
	}));
	return {
		nodes: [...nodes.map((node) => (node.selected ? { ...node, selected: false } : node)), ...pastedNodes],
		edges: [...edges, ...pastedEdges],
		clipboard: { ...clipboard, origin: place }
	};
}
