// The running time's format around the hour.
import { describe, expect, it } from 'vitest';
import { CommandFailure } from '$lib/bridge/commandFailure';
import { chooseFileNodeOf, formatRunningTime, recordingExtension, reduceGraph } from './audioEngine.svelte';

describe('audio engine helpers', () => {
	it.each([
		[0, '0:00'],
		[59, '0:59'],
		[3599, '59:59'],
		[3600, '1:00:00'],
		[36061, '10:01:01']
	])('%i s reads %s', (seconds, text) => {
		expect(formatRunningTime(seconds)).toBe(text);
	});

	it('finds the recorder of a choose-file error and its extension', () => {
		const refusal = 'invalid graph: choose-file (node rec-1): file already exists';
		expect(chooseFileNodeOf(new CommandFailure(refusal, { chooseFileNodeId: 'rec-1' }))).toBe('rec-1');
		// The node comes from the fact beside the text, never from the text.
		expect(chooseFileNodeOf(refusal)).toBeNull();
		expect(chooseFileNodeOf(new CommandFailure('audio stream error: audio thread did not respond within 5s', { timedOut: true }))).toBeNull();
		expect(chooseFileNodeOf('already running')).toBeNull();
		expect(['flac', 'opus', 'mp3', 'aac', 'aiff', 'wav', undefined].map(recordingExtension)).toEqual(['flac', 'opus', 'mp3', 'm4a', 'aiff', 'wav', 'wav']);
	});

	it('drops left-out nodes with every cable that touches them', () => {
		const node = (id: string) => ({ id, kind: 'gain', position: { x: 0, y: 0 }, data: {} });
		const edge = (source: string, target: string) => ({ id: `${source}${target}`, source, target });
		const graph = { nodes: [node('a'), node('b'), node('c')], edges: [edge('a', 'b'), edge('b', 'c'), edge('a', 'c')] };
		const reduced = reduceGraph(graph, new Set(['b']));
		expect(reduced.nodes.map((n) => n.id)).toEqual(['a', 'c']);
		expect(reduced.edges.map((e) => e.id)).toEqual(['ac']);
		expect(reduceGraph(graph, new Set())).toBe(graph);
	});
});
