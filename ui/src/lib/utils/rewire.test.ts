import { describe, expect, it } from 'vitest';
import { allFilesPlayedOut, structuralSignature, structureKept } from './rewire';
import { canvasNode } from '$lib/nodes/canvasNodes';
import type { CanvasEdge, CanvasNode } from './pipelineDocument';

const gain: CanvasNode = { id: 'g', type: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0, bypassed: false } };
const cable: CanvasEdge = { id: 'e', type: 'channel', source: 'm', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' };
const base = structuralSignature([gain], [cable]);

describe('structuralSignature', () => {
	it.each([
		['a move', [{ ...gain, position: { x: 50, y: 9 } }], [cable]],
		['a selection', [{ ...gain, selected: true }], [{ ...cable, selected: true, animated: true }]],
		['a measured size', [{ ...gain, measured: { width: 100, height: 40 }, width: 100 }], [cable]]
	])('ignores %s', (_name, nodes, edges) => {
		expect(structuralSignature(nodes as CanvasNode[], edges as CanvasEdge[])).toBe(base);
	});

	it.each([
		['a data change', [{ ...gain, data: { gainDb: 3, bypassed: false } }], [cable]],
		['a new node', [gain, { ...gain, id: 'g2' }], [cable]],
		['a re-targeted cable', [gain], [{ ...cable, targetHandle: 'ch2' }]],
		['a removed cable', [gain], []]
	])('changes with %s', (_name, nodes, edges) => {
		expect(structuralSignature(nodes as CanvasNode[], edges as CanvasEdge[])).not.toBe(base);
	});

	it('writes a missing handle as null', () => {
		expect(structuralSignature([], [{ id: 'e', source: 'a', target: 'b' }])).toContain('"sourceHandle":null');
	});
});

describe('structureKept', () => {
	const nodes = [gain, { ...gain, id: 'g2' }];
	const edges = [cable];
	it.each([
		['a move keeps the data objects', nodes.map((n) => ({ ...n, position: { x: 9, y: 9 } })), edges, true],
		['a selection of nodes', nodes.map((n) => ({ ...n, selected: true })), edges, true],
		['new data with the same content', [{ ...gain, data: { ...gain.data } }, nodes[1]], edges, false],
		['a data change', [{ ...gain, data: { gainDb: 3, bypassed: false } }, nodes[1]], edges, false],
		['a node replaced under the same place', [gain, { ...gain, id: 'g3' }], edges, false],
		['a kind change', [{ ...gain, type: 'mute' }, nodes[1]], edges, false],
		['a removed node', [gain], edges, false],
		['two nodes swapped', [nodes[1], gain], edges, false],
		['a new cable list, even an equal one', nodes, [...edges], false]
	])('%s', (_name, after, afterEdges, kept) => {
		expect(structureKept(nodes, edges, after as CanvasNode[], afterEdges as CanvasEdge[])).toBe(kept);
		// Never claims a kept structure whose signature moved.
		if (kept) expect(structuralSignature(after as CanvasNode[], afterEdges as CanvasEdge[])).toBe(structuralSignature(nodes, edges));
	});
});

describe('allFilesPlayedOut', () => {
	const node = (id: string, type: string): CanvasNode => canvasNode(id, type, { x: 0, y: 0 }, {});
	const files = [node('f1', 'audioFile'), node('f2', 'audioFile'), node('s', 'speaker')];
	it.each([
		['both files stopped', files, { f1: true, f2: true }, true],
		['one file still playing', files, { f1: true, f2: false }, false],
		['one file not reported yet', files, { f1: true }, false],
		['a microphone keeps it running', [...files, node('m', 'microphone')], { f1: true, f2: true }, false],
		['speech does not keep it running', [node('f1', 'audioFile'), node('t', 'tts')], { f1: true }, true],
		['no audio files', [node('t', 'tts')], {}, false]
	])('%s', (_name, nodes, flags, expected) => {
		expect(allFilesPlayedOut(nodes, new Map(Object.entries(flags)))).toBe(expected);
	});
});
