// The stored pipeline document and its pure functions: schema version, migration of older documents to the
// current version, the split of legacy two-channel cables into per-channel cables, and dropping cables whose
// ends are gone. Used by the pipeline storage when reading and saving, and by the editor.
import { withNodeDefaults } from '$lib/nodes/nodeDataDefaults';

export interface DocumentNode {
	id: string;
	kind: string;
	position: { x: number; y: number };
	data: Record<string, unknown>;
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
		nodes: document.nodes.map((node) => ({ ...node, data: withNodeDefaults(node.kind, node.data) as Record<string, unknown> })),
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
