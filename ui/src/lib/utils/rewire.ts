// What decides that a running pipeline must be re-wired, and when it stops by itself: the structural signature
// of the canvas (nodes with their data, cables with their handles; positions, sizes and selection take no
// part) and the auto-stop rule for pipelines fed only by audio files. Pure; the editor canvas applies them.
import type { CanvasEdge, CanvasNode } from './pipelineDocument';

export const RECONCILE_DELAY_MS = 400;
export const LATENCY_POLL_MS = 500;

export const liveInputKinds: readonly string[] = ['microphone', 'systemAudio', 'appAudio'];

export function structuralSignature(nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]): string {
	return JSON.stringify({
		nodes: nodes.map((node) => ({ id: node.id, type: node.type, data: node.data })),
		edges: edges.map((edge) => ({
			id: edge.id,
			source: edge.source,
			sourceHandle: edge.sourceHandle ?? null,
			target: edge.target,
			targetHandle: edge.targetHandle ?? null
		}))
	});
}

/**
 * Whether the structure cannot have changed from (`beforeNodes`, `beforeEdges`) to (`nodes`, `edges`) without
 * computing either signature: the same cable list, and node for node the same id, kind and data object (node
 * data is never changed in place, so a data change always brings a new object). A node drag replaces the node
 * list on every pointer move and keeps all of these. False only means the signatures must be compared.
 */
export function structureKept(
	beforeNodes: readonly CanvasNode[],
	beforeEdges: readonly CanvasEdge[],
	nodes: readonly CanvasNode[],
	edges: readonly CanvasEdge[]
): boolean {
	if (edges !== beforeEdges || nodes.length !== beforeNodes.length) return false;
	for (let i = 0; i < nodes.length; i++) {
		const [a, b] = [nodes[i], beforeNodes[i]];
		if (a.id !== b.id || a.type !== b.type || a.data !== b.data) return false;
	}
	return true;
}

/**
 * Whether every audio file of the canvas has played out and nothing live feeds the graph; `stopped` holds the
 * last reported flag per node. A canvas without audio files never stops this way.
 */
export function allFilesPlayedOut(nodes: readonly CanvasNode[], stopped: ReadonlyMap<string, boolean>): boolean {
	if (nodes.some((node) => liveInputKinds.includes(String(node.type)))) return false;
	const files = nodes.filter((node) => node.type === 'audioFile');
	return files.length > 0 && files.every((node) => stopped.get(node.id) === true);
}
