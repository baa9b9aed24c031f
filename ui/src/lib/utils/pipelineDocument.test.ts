// Reading older pipeline documents (migration to version 1, cable clean-up) and the conversions between the
// document and the canvas, with the content signature that autosave and history compare.
import { describe, expect, it } from 'vitest';
import {
	contentSignature,
	dropDanglingEdges,
	isNewerThanSupported,
	keepConnectedEdges,
	migrateDocument,
	splitLegacyEdge,
	toCanvasEdges,
	toCanvasNodes,
	toDocumentEdges,
	toDocumentNodes,
	type CanvasNode,
	type PipelineDocument
} from './pipelineDocument';

const doc = (over: Partial<PipelineDocument> & Record<string, unknown>): PipelineDocument => ({
	id: 'p',
	name: 'P',
	nodes: [],
	edges: [],
	createdAt: 1,
	updatedAt: 2,
	...over
});

describe('splitLegacyEdge', () => {
	it.each([
		[{ sourceHandle: undefined, targetHandle: undefined }, [['x-ch1', 'ch1', 'ch1'], ['x-ch2', 'ch2', 'ch2']]],
		[{ sourceHandle: 'ch3', targetHandle: 'sidechain' }, [['x', 'ch3', 'ch3']]],
		[{ sourceHandle: undefined, targetHandle: 'sidechain' }, [['x', 'ch1', 'sidechain']]],
		[{ sourceHandle: 'peer:abc', targetHandle: undefined }, [['x-ch1', 'ch1', 'ch1'], ['x-ch2', 'ch2', 'ch2']]],
		[{ sourceHandle: undefined, targetHandle: 'ch2' }, [['x', 'ch2', 'ch2']]]
	])('%j', (handles, expected) => {
		const edges = splitLegacyEdge({ id: 'x', source: 'a', target: 'b', ...handles });
		expect(edges.map((e) => [e.id, e.sourceHandle, e.targetHandle])).toEqual(expected);
	});
});

describe('migrateDocument', () => {
	const nodes = [
		{ id: 'a', kind: 'gain', position: { x: 0, y: 0 }, data: null as unknown as Record<string, unknown> },
		{ id: 'b', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: -6 } }
	];

	it('completes node data and splits cables of a document without a version', () => {
		const migrated = migrateDocument(doc({ nodes, edges: [{ id: 'e', source: 'a', target: 'b' }] }));
		expect(migrated.version).toBe(1);
		expect(migrated.nodes.map((n) => n.data)).toEqual([
			{ gainDb: 0, bypassed: false },
			{ gainDb: -6, bypassed: false }
		]);
		expect(migrated.edges.map((e) => e.id)).toEqual(['e-ch1', 'e-ch2']);
	});

	it('treats a text version as 0 and returns a current document as the same object', () => {
		expect(migrateDocument(doc({ nodes, version: '1' as unknown as number })).nodes[0].data).toEqual({ gainDb: 0, bypassed: false });
		const current = doc({ version: 1 });
		expect(migrateDocument(current)).toBe(current);
		expect(isNewerThanSupported(doc({ version: 2 }))).toBe(true);
	});

	it('drops cables with a missing end, and returns the same object when none is missing', () => {
		const whole = doc({ nodes, edges: [{ id: 'e', source: 'a', target: 'b' }] });
		expect(dropDanglingEdges(whole)).toBe(whole);
		expect(dropDanglingEdges(doc({ nodes, edges: [{ id: 'e', source: 'a', target: 'gone' }] })).edges).toEqual([]);
	});
});

describe('document and canvas', () => {
	const gain = { id: 'g', kind: 'gain', position: { x: 10, y: 20 }, data: { gainDb: -3, bypassed: false } };
	const scope = { id: 'w', kind: 'waveform', position: { x: 0, y: 0 }, data: { segs: 4 }, width: 320, height: 180 };

	it('round-trips nodes, sizes only where explicit, data as a copy', () => {
		const canvas = toCanvasNodes([gain, scope]);
		expect(canvas[0]).toEqual({ id: 'g', type: 'gain', position: { x: 10, y: 20 }, data: { gainDb: -3, bypassed: false } });
		expect(canvas[0].data).not.toBe(gain.data);
		expect(canvas[1]).toMatchObject({ width: 320, height: 180 });
		// Canvas-only fields never reach the document.
		const touched = canvas.map((node) => ({ ...node, selected: true, measured: { width: 1, height: 1 }, dragging: false }));
		expect(toDocumentNodes(touched)).toEqual([gain, scope]);
	});

	it.each([
		['no type', { id: 'x', position: { x: 0, y: 0 }, data: {} }],
		['a type the registry does not know', { id: 'x', type: 'theremin', position: { x: 0, y: 0 }, data: {} }],
		['a registry-looking name from the object prototype', { id: 'x', type: 'toString', position: { x: 0, y: 0 }, data: {} }]
	])('leaves out a canvas node with %s', (_what, node) => {
		expect(toDocumentNodes([node as CanvasNode])).toEqual([]);
	});

	it.each([
		[{ sourceHandle: 'ch1', targetHandle: 'ch2' }, { id: 'e', source: 'a', sourceHandle: 'ch1', target: 'b', targetHandle: 'ch2' }],
		[{ sourceHandle: null, targetHandle: 'sidechain' }, { id: 'e', source: 'a', target: 'b', targetHandle: 'sidechain' }],
		[{}, { id: 'e', source: 'a', target: 'b' }]
	])('stores cable %j without missing handles', (handles, stored) => {
		const edges = toDocumentEdges([{ id: 'e', type: 'channel', source: 'a', target: 'b', selected: true, ...handles }]);
		expect(edges).toEqual([stored]);
		expect(Object.keys(edges[0])).toEqual(Object.keys(stored));
		expect(toCanvasEdges(edges)[0].type).toBe('channel');
		expect(toDocumentEdges(toCanvasEdges(edges))).toEqual(edges);
	});

	it('keeps only cables whose both ends are on the canvas', () => {
		const nodes = toCanvasNodes([gain, scope]);
		const edges = toCanvasEdges([
			{ id: 'in', source: 'g', target: 'w' },
			{ id: 'out', source: 'g', target: 'gone' }
		]);
		expect(keepConnectedEdges(nodes, edges).map((e) => e.id)).toEqual(['in']);
	});

	it('signs content only: name, times, selection and measured sizes do not change the signature', () => {
		const document = doc({ nodes: [gain], edges: [] });
		const renamed = doc({ name: 'Other', updatedAt: 99, nodes: toDocumentNodes(toCanvasNodes([gain]).map((n) => ({ ...n, selected: true }))) });
		expect(contentSignature(renamed)).toBe(contentSignature(document));
		const moved = doc({ nodes: [{ ...gain, position: { x: 11, y: 20 } }] });
		expect(contentSignature(moved)).not.toBe(contentSignature(document));
	});
});
