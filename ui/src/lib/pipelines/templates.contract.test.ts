// The six templates as the engine reads them: each instantiated template, with the device and application
// choices a user makes filled in, passes the C++ graph reader (tools/graph-check); and the wiring of each as
// the pipeline list builds it (fresh ids, channel handles, data laid over the kind's defaults).
import { describe, expect, it } from 'vitest';
import { graphCheckTool, runtimeIds } from '../../../tests/support/graphCheck';
import { nodeDataDefaults } from '$lib/nodes/nodeDataDefaults';
import { PIPELINE_TEMPLATES, findTemplate, instantiateTemplate, templateKinds } from './templates';

const tool = graphCheckTool;
const choices: Record<string, Record<string, unknown>> = {
	microphone: { deviceId: 'Contract Microphone' },
	speaker: { deviceId: 'Contract Speakers' },
	appAudio: { bundleId: 'contract-player' }
};

describe('pipeline templates', () => {
	it('wires "Voice ducking" as five nodes and eight cables, with the mic on the compressor\'s sidechain', () => {
		const record = instantiateTemplate(findTemplate('voice-ducking')!, 'Pipeline 1');
		expect(record).toMatchObject({ name: 'Pipeline 1', version: 1 });
		expect(record.createdAt).toBe(record.updatedAt);
		expect(record.nodes).toHaveLength(5);
		expect(record.edges).toHaveLength(8);
		const byKind = (kind: string) => record.nodes.find((n) => n.kind === kind)!;
		expect(byKind('compressor').data).toEqual({ ...nodeDataDefaults.compressor, thresholdDb: -35, ratio: 5, attackMs: 100, releaseMs: 1000, kneeDb: 0, makeupDb: 0 });
		const sidechain = record.edges.filter((e) => e.targetHandle === 'sidechain');
		expect(sidechain).toEqual([
			{ id: `${byKind('microphone').id}-ch1-${byKind('compressor').id}-sidechain`, source: byKind('microphone').id, sourceHandle: 'ch1', target: byKind('compressor').id, targetHandle: 'sidechain' }
		]);
		expect(byKind('speaker').position).toEqual({ x: 600, y: 224 });
		expect(byKind('appAudio').position).toEqual({ x: 0, y: 448 });
		expect(new Set(record.nodes.map((n) => n.id)).size).toBe(5);
		expect(instantiateTemplate(findTemplate('voice-ducking')!, 'again').nodes[0].id).not.toBe(record.nodes[0].id);
	});

	it.each([
		['blank', 0, 0, []],
		['push-to-talk', 3, 2, ['microphone', 'mute', 'speaker']],
		['safe-game-audio', 3, 2, ['appAudio', 'limiter', 'speaker']],
		['clean-mic', 4, 3, ['microphone', 'declick', 'noiseGate', 'speaker']],
		['full-voice-and-ducking', 6, 9, ['microphone', 'noiseSuppressor', 'compressor', 'appAudio', 'limiter', 'speaker']]
	])('%s has %i nodes and %i cables', (id, nodes, edges, kinds) => {
		const template = findTemplate(id)!;
		const record = instantiateTemplate(template, 'x');
		expect([record.nodes.length, record.edges.length]).toEqual([nodes, edges]);
		expect(templateKinds(template)).toEqual(kinds);
	});

	it('starts the push-to-talk microphone muted and leaves safe game audio on channel 1 only', () => {
		const ptt = instantiateTemplate(findTemplate('push-to-talk')!, 'x');
		expect(ptt.nodes.find((n) => n.kind === 'mute')!.data).toEqual({ muted: true, bypassed: false });
		const safe = instantiateTemplate(findTemplate('safe-game-audio')!, 'x');
		expect(safe.edges.map((e) => [e.sourceHandle, e.targetHandle])).toEqual([
			['ch1', 'ch1'],
			['ch1', 'ch1']
		]);
	});

	describe.skipIf(!tool)('against the native graph reader', () => {
		it.each(PIPELINE_TEMPLATES.filter((t) => t.nodes.length > 0).map((t) => t.id))('%s', (id) => {
			const record = instantiateTemplate(findTemplate(id)!, 'x');
			const graph = { nodes: record.nodes.map((n) => ({ ...n, data: { ...n.data, ...choices[n.kind] } })), edges: record.edges };
			const ids = runtimeIds(graph, id);
			for (const node of record.nodes) expect(ids).toContain(node.id);
		});
	});
});
