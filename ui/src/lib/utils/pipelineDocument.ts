// The stored pipeline document and its pure functions: schema version, migration of older documents to the
// current version, the split of legacy two-channel cables into per-channel cables, dropping cables whose ends
// are gone, the conversions between the document and the canvas's elements, and the content signature that
// tells two documents' routing and data apart. Used by the pipeline storage when reading and saving, and by the
// editor (its store, autosave and history).
import { canvasNode, type TesselNode } from '$lib/nodes/canvasNodes';
import { kindDefaults, withNodeDefaults, type NodeData, type NodeKind } from '$lib/nodes/nodeDataDefaults';

export interface DocumentNode {
	id: string;
	kind: string;
	position: { x: number; y: number };
	data: NodeData;
	width?: number;
	height?: number;
}

export interface DocumentEdge {
	id: string;
	source: string;
	sourceHandle?: string;
	target: string;
	targetHandle?: string;
}

export interface PipelineDocument {
	id: string;
	name: string;
	nodes: DocumentNode[];
	edges: DocumentEdge[];
	createdAt: number;
	updatedAt: number;
	version?: number;
}

export const currentDocumentVersion = 1;

/** A legacy cable without channel handles carried this many channels. */
export const legacyEdgeChannelCount = 2;

export function isPipelineDocument(value: unknown): value is PipelineDocument {
	if (typeof value !== 'object' || value === null) return false;
	const v = value as Record<string, unknown>;
	return (
		typeof v.id === 'string' &&
		typeof v.name === 'string' &&
		Array.isArray(v.nodes) &&
		Array.isArray(v.edges) &&
		typeof v.createdAt === 'number' &&
		typeof v.updatedAt === 'number'
	);
}

export function documentVersion(document: { version?: unknown }): number {
	return typeof document.version === 'number' ? document.version : 0;
}

export function isNewerThanSupported(document: { version?: unknown }): boolean {
	return documentVersion(document) > currentDocumentVersion;
}

export function isChannelHandle(handle: unknown): handle is string {
	return typeof handle === 'string' && /^ch\d+$/.test(handle);
}

/** One legacy cable as per-channel cables. */
export function splitLegacyEdge(edge: DocumentEdge): DocumentEdge[] {
	const s = isChannelHandle(edge.sourceHandle) ? edge.sourceHandle : undefined;
	const t = isChannelHandle(edge.targetHandle) ? edge.targetHandle : undefined;
	if (s || t) return [{ ...edge, sourceHandle: s ?? t, targetHandle: t ?? s }];
	if (edge.targetHandle) return [{ ...edge, sourceHandle: 'ch1' }];
	return Array.from({ length: legacyEdgeChannelCount }, (_, i) => ({
		...edge,
		id: `${edge.id}-ch${i + 1}`,
		sourceHandle: `ch${i + 1}`,
		targetHandle: `ch${i + 1}`
	}));
}

export function migrateToVersion1(document: PipelineDocument): PipelineDocument {
	return {
		...document,
		nodes: document.nodes.map((node) => ({ ...node, data: withNodeDefaults(node.kind, node.data) as NodeData })),
		edges: document.edges.flatMap(splitLegacyEdge)
	};
}

export const documentMigrations: readonly { to: number; migrate: (document: PipelineDocument) => PipelineDocument }[] = [
	{ to: 1, migrate: migrateToVersion1 }
];

/** The document brought to the current version; a current (or newer) document is returned as the same object. */
export function migrateDocument(document: PipelineDocument): PipelineDocument {
	const version = documentVersion(document);
	if (version >= currentDocumentVersion) return document;
	let result = document;
	for (const step of documentMigrations) if (step.to > version) result = step.migrate(result);
	return { ...result, version: currentDocumentVersion };
}

/** Removes cables whose source or target node is missing; the same object when none is. */
export function dropDanglingEdges(document: PipelineDocument): PipelineDocument {
	const ids = new Set(document.nodes.map((node) => node.id));
	const edges = document.edges.filter((edge) => ids.has(edge.source) && ids.has(edge.target));
	return edges.length === document.edges.length ? document : { ...document, edges };
}

/** A node element of the canvas: the document's node plus what the canvas keeps for itself (never stored). */
export type CanvasNode = TesselNode;

/** A cable element of the canvas (one channel), drawn by the "channel" edge. */
export interface CanvasEdge {
	id: string;
	type?: string;
	source: string;
	target: string;
	sourceHandle?: string | null;
	targetHandle?: string | null;
	selected?: boolean;
	[canvasField: string]: unknown;
}

export const CHANNEL_EDGE_TYPE = 'channel';

const hasValue = <T>(value: T | null | undefined): value is T => value !== null && value !== undefined;

export function toCanvasNodes(nodes: readonly DocumentNode[]): CanvasNode[] {
	return nodes.map((node) => {
		const canvas = canvasNode(node.id, node.kind, { x: node.position.x, y: node.position.y }, { ...node.data });
		if (hasValue(node.width)) canvas.width = node.width;
		if (hasValue(node.height)) canvas.height = node.height;
		return canvas;
	});
}

export function toCanvasEdges(edges: readonly DocumentEdge[]): CanvasEdge[] {
	return edges.map((edge) => ({
		id: edge.id,
		type: CHANNEL_EDGE_TYPE,
		source: edge.source,
		sourceHandle: edge.sourceHandle,
		target: edge.target,
		targetHandle: edge.targetHandle
	}));
}

/** The cables whose both ends are among the nodes. */
export function keepConnectedEdges(nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]): CanvasEdge[] {
	const ids = new Set(nodes.map((node) => node.id));
	return edges.filter((edge) => ids.has(edge.source) && ids.has(edge.target));
}

/** Canvas nodes as stored: a node of a kind the registry does not know is left out (its cables go at the save). */
export function toDocumentNodes(nodes: readonly CanvasNode[]): DocumentNode[] {
	const out: DocumentNode[] = [];
	for (const node of nodes) {
		if (typeof node.type !== 'string' || kindDefaults(node.type) === undefined) continue;
		const stored: DocumentNode = { id: node.id, kind: node.type as NodeKind, position: { x: node.position.x, y: node.position.y }, data: { ...node.data } };
		if (hasValue(node.width)) stored.width = node.width;
		if (hasValue(node.height)) stored.height = node.height;
		out.push(stored);
	}
	return out;
}

/**
 * Canvas cables as stored, members in the order id, source, sourceHandle, target, targetHandle; a missing or
 * null handle is left out of the object.
 */
export function toDocumentEdges(edges: readonly CanvasEdge[]): DocumentEdge[] {
	return edges.map((edge) => ({
		id: edge.id,
		source: edge.source,
		...(hasValue(edge.sourceHandle) && { sourceHandle: edge.sourceHandle }),
		target: edge.target,
		...(hasValue(edge.targetHandle) && { targetHandle: edge.targetHandle })
	}));
}

/**
 * What two documents are compared by (autosave snapshots, undo steps): the JSON text of {nodes, edges} as the
 * conversions write them. Name, times and version take no part; neither do selection or measured sizes.
 */
export function contentSignature(document: Pick<PipelineDocument, 'nodes' | 'edges'>): string {
	return JSON.stringify({ nodes: document.nodes, edges: document.edges });
}
