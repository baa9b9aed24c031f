// Reading older pipeline documents: migration to version 1 and cable clean-up.
import { describe, expect, it } from 'vitest';
import { dropDanglingEdges, isNewerThanSupported, migrateDocument, splitLegacyEdge, type PipelineDocument } from './pipelineDocument';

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
