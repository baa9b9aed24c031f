// Contract with the native core: every kind's default record, routed in a small graph, is read by the C++ graph
// reader (tools/graph-check) without a complaint. Only the fields a user must choose (device, file, application,
// event, target address) are filled in; everything else is the default as the editor creates it.
// CTest passes the tool's path in TESSEL_GRAPH_CHECK.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { graphCheckTool, runtimeIds } from '../../../tests/support/graphCheck';
import { defaultNodeData } from './nodeDataDefaults';
import { kindsByCategory, nodeKindList } from './nodeKinds';

const tool = graphCheckTool;
const folder = mkdtempSync(join(tmpdir(), 'tessel-contract-'));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

// The user's choices a default leaves open; the validator refuses a graph without them.
const choices: Record<string, Record<string, unknown>> = {
	microphone: { deviceId: 'Contract Microphone' },
	speaker: { deviceId: 'Contract Speakers' },
	appAudio: { bundleId: 'contract-player' },
	audioFile: { filePath: join(folder, 'in.wav') },
	tts: { eventId: 'event-1', language: 'en' },
	fileRecording: { filePath: join(folder, 'out.wav') },
	netSender: { targetIp: '127.0.0.1' }
};

function node(id: string, kind: string) {
	return { id, kind, position: { x: 0, y: 0 }, data: { ...defaultNodeData(kind), ...choices[kind] } };
}

const edge = (source: string, target: string) => ({ id: `${source}-${target}`, source, sourceHandle: 'ch1', target, targetHandle: 'ch1' });

/** The kind placed where it can be reached: sources feed a speaker, sinks hear a microphone, others sit between. */
function graphFor(kind: string) {
	const sources = new Set([...kindsByCategory.input, 'netReceiver', 'webRtcCollaborator']);
	const sinks = new Set([...kindsByCategory.output, 'netSender']);
	if (sources.has(kind)) return { nodes: [node('x', kind), node('out', 'speaker')], edges: [edge('x', 'out')] };
	if (sinks.has(kind)) return { nodes: [node('in', 'microphone'), node('x', kind)], edges: [edge('in', 'x')] };
	return {
		nodes: [node('in', 'microphone'), node('x', kind), node('out', 'speaker')],
		edges: [edge('in', 'x'), edge('x', 'out')]
	};
}

describe.skipIf(!tool)('default records against the native graph reader', () => {
	it.each(nodeKindList)('%s', (kind) => {
		const ids = runtimeIds(graphFor(kind), kind);
		// A WebRTC node appears as its receiving half ("x#recv").
		expect(ids.some((id) => id === 'x' || id.startsWith('x#'))).toBe(true);
	});
});
