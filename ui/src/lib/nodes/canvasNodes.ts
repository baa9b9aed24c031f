// The canvas's typed nodes: one node type per kind, whose data is that kind's record, and their union, by which
// the editor's node list, the node-type registry and every panel's props are typed. A panel reads
// `KindNodeProps<'gain'>` and writes its data through `useSvelteFlow<NodeOfKind<'gain'>>()`, so a field it reads
// or writes is one its kind has.
import type { Node, NodeProps, XYPosition } from '@xyflow/svelte';
import type { KindData, NodeData, NodeKind } from './nodeDataDefaults';

type NodesByKind = { [K in NodeKind]: Node<KindData<K>, K> };

/** A canvas node of kind `K`. */
export type NodeOfKind<K extends NodeKind> = NodesByKind[K];

/** A canvas node of any kind: the canvas's node list holds these. */
export type TesselNode = NodesByKind[NodeKind];

/** The props the canvas hands the panel of kind `K`. */
export type KindNodeProps<K extends NodeKind> = NodeProps<NodeOfKind<K>>;

/**
 * The canvas node of a stored, pasted or newly made node: the one place its data is taken as its kind's record.
 * The data stays as stored (a field the engine reads with a default of its own may be absent, and a panel reads
 * an absent field as its default); a kind the registry does not know is drawn by the canvas's fallback and is
 * never saved.
 */
export function canvasNode(id: string, kind: string, position: XYPosition, data: NodeData): TesselNode {
	return { id, type: kind, position, data } as TesselNode;
}
