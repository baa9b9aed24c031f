// Copy and cascading paste of nodes with the cables between them.
import { describe, expect, it } from 'vitest';
import { canvasNode } from '$lib/nodes/canvasNodes';
import { copyNodes, pasteClipboard } from './clipboard';
import type { CanvasEdge, CanvasNode } from './pipelineDocument';

const node = (id: string, x: number, y: number, extra: { selected?: boolean; width?: number; height?: number } = {}): CanvasNode => ({
	...canvasNode(id, 'gain', { x, y }, { gainDb: -6, bypassed: false }),
	...extra
});
const cable = (id: string, source: string, target: string): CanvasEdge => ({ id, type: 'channel', source, sourceHandle: 'ch1', target, targetHandle: 'ch1' });

function ids() {
	let n = 0;
	return () => `new${++n}`;
}

describe('clipboard', () => {
	const a = node('a', 200, 100, { selected: true });
	const b = node('b', 300, 150, { selected: true, width: 400, height: 300 });
	const c = node('c', 500, 500);
	const edges = [cable('ab', 'a', 'b'), cable('bc', 'b', 'c')];

	it('copies the nodes relative to their top-left corner and only the cables between them', () => {
		const content = copyNodes([a, b], edges)!;
		expect(content.origin).toEqual({ x: 200, y: 100 });
		expect(content.nodes.map((n) => [n.kind, n.dx, n.dy])).toEqual([
			['gain', 0, 0],
			['gain', 100, 50]
		]);
		expect(content.edges).toEqual([{ source: 0, target: 1, sourceHandle: 'ch1', targetHandle: 'ch1' }]);
		expect(content.nodes[0].data).not.toBe(a.data);
		expect(copyNodes([a], edges)!.edges).toEqual([]);
		expect(copyNodes([], edges)).toBeNull();
	});

	it('pastes cascading 50 px each time, selected, with new ids, a new cable and no explicit size', () => {
		let clipboard = copyNodes([a, b], edges);
		const newId = ids();
		const positions: [number, number][][] = [];
		let canvas = { nodes: [a, b, c], edges };
		for (let i = 0; i < 2; i++) {
			const pasted = pasteClipboard(clipboard, canvas.nodes, canvas.edges, newId)!;
			const added = pasted.nodes.slice(canvas.nodes.length);
			positions.push(added.map((n) => [n.position.x, n.position.y]));
			expect(added.every((n) => n.selected && n.width === undefined && n.height === undefined)).toBe(true);
			expect(pasted.nodes.slice(0, canvas.nodes.length).some((n) => n.selected)).toBe(false);
			const newCable = pasted.edges.at(-1)!;
			expect([newCable.source, newCable.target]).toEqual(added.map((n) => n.id));
			clipboard = pasted.clipboard;
			canvas = pasted;
		}
		expect(positions).toEqual([
			[
				[250, 150],
				[350, 200]
			],
			[
				[300, 200],
				[400, 250]
			]
		]);
	});

	it('pastes at a point, which becomes the base of the next paste', () => {
		const clipboard = copyNodes([a, b], edges);
		const first = pasteClipboard(clipboard, [], [], ids(), { x: 0, y: 0 })!;
		expect(first.nodes.map((n) => n.position)).toEqual([
			{ x: 0, y: 0 },
			{ x: 100, y: 50 }
		]);
		const second = pasteClipboard(first.clipboard, [], [], ids())!;
		expect(second.nodes.map((n) => n.position)).toEqual([
			{ x: 50, y: 50 },
			{ x: 150, y: 100 }
		]);
	});

	it('pastes nothing from an empty clipboard', () => {
		expect(pasteClipboard(null, [a], edges, ids())).toBeNull();
		expect(pasteClipboard({ origin: { x: 0, y: 0 }, nodes: [], edges: [] }, [a], edges, ids())).toBeNull();
	});
});
