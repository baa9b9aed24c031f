// The node-kind registry, the defaults merge and the WebRTC profile rules.
import { describe, expect, it } from 'vitest';
import { builtinPresets } from './builtinPresets';
import { defaultNodeData, kindDefaults, nodeDataDefaults, withNodeDefaults } from './nodeDataDefaults';
import { kindsByCategory, nodeCategories, nodeKindList, nodeKinds } from './nodeKinds';
import { normalizeWebRtcProfile, switchWebRtcProfile } from './webRtcProfile';

describe('registry', () => {
	it("names each kind's node component, the canvas's node type of the kind; kinds sharing a panel share it", async () => {
		const { nodeComponents } = await import('$lib/components/nodes/nodeComponents');
		for (const kind of nodeKindList) expect(nodeComponents[kind]).toBe(nodeKinds[kind].component);
		expect(new Set(nodeKindList.map((kind) => nodeKinds[kind].component)).size).toBe(27);
		expect(nodeKinds.microphone.component).toBe(nodeKinds.speaker.component);
	});

	it('holds the 28 engine kinds, each in exactly one category (5, 2, 4, 3, 14)', () => {
		expect(nodeKindList).toHaveLength(28);
		expect(new Set(nodeKindList)).toEqual(new Set(Object.keys(nodeDataDefaults)));
		expect(nodeCategories.map((c) => kindsByCategory[c].length)).toEqual([5, 2, 4, 3, 14]);
		expect(nodeCategories.flatMap((c) => kindsByCategory[c]).sort()).toEqual([...nodeKindList].sort());
		for (const kind of nodeKindList) expect(nodeKinds[kind].defaultData).toBe(nodeDataDefaults[kind]);
	});

	it('ships 49 built-in presets whose fields are parameters of their kind', () => {
		expect(builtinPresets).toHaveLength(49);
		for (const preset of builtinPresets) {
			expect(preset.id).toBe(`builtin:${preset.kind}:${preset.name}`);
			for (const field of Object.keys(preset.data)) expect(Object.keys(kindDefaults(preset.kind)!)).toContain(field);
			expect(preset.data).not.toHaveProperty('bypassed');
		}
	});
});

describe('withNodeDefaults', () => {
	it.each([
		['gain', null, { gainDb: 0, bypassed: false }],
		['gain', { gainDb: 6 }, { gainDb: 6, bypassed: false }],
		['gain', 'not an object', { gainDb: 0, bypassed: false }],
		[
			'fileRecording',
			{ format: { kind: 'mp3', bitrateKbps: 192 } },
			{ filePath: null, format: { kind: 'mp3', bitrateKbps: 192 }, allowOverwrite: false, channels: 2 }
		],
		['levelMeter', { anything: 1 }, { anything: 1 }],
		['eq', { gainsDb: [1, 2] }, { gainsDb: [1, 2], bypassed: false }],
		['mute', { muted: true, hotkey: 'F9' }, { muted: true, bypassed: false, hotkey: 'F9' }]
	])('%s over %j', (kind, stored, expected) => {
		expect(withNodeDefaults(kind, stored)).toEqual(expected);
	});

	it('gives no data for a kind outside the registry', () => {
		expect(withNodeDefaults('oscillator', { a: 1 })).toBeUndefined();
		expect(withNodeDefaults('toString', {})).toBeUndefined();
	});

	it('hands every new node its own lists', () => {
		const a = defaultNodeData('eq');
		const b = defaultNodeData('eq');
		(a.gainsDb as number[])[0] = 5;
		expect((b.gainsDb as number[])[0]).toBe(0);
		expect((nodeDataDefaults.eq.gainsDb as number[])[0]).toBe(0);
	});
});

describe('WebRTC profile rules', () => {
	it.each([
		[{}, false, { profile: 'collaborator', codec: 'opus', collaboratorCodec: 'opus' }],
		[{ profile: 'dashboard-input', collaboratorCodec: 'pcm-f32' }, true, { profile: 'dashboard-input', codec: 'pcm-i16', collaboratorCodec: 'pcm-f32' }],
		[{ profile: 'dashboard-input', collaboratorCodec: 'pcm-f32' }, false, { profile: 'collaborator', codec: 'pcm-f32', collaboratorCodec: 'pcm-f32' }],
		[{ profile: 'collaborator', codec: 'pcm-i16' }, true, { profile: 'collaborator', codec: 'pcm-i16', collaboratorCodec: 'pcm-i16' }]
	])('normalises %j (dashboard input available: %s)', (data, available, expected) => {
		expect(normalizeWebRtcProfile(data, available)).toEqual(expected);
	});

	it('remembers the collaborator codec across a round trip through dashboard input', () => {
		const there = switchWebRtcProfile({ profile: 'collaborator', codec: 'pcm-f32' }, 'dashboard-input');
		expect(there).toEqual({ profile: 'dashboard-input', codec: 'pcm-i16', collaboratorCodec: 'pcm-f32' });
		expect(switchWebRtcProfile(there, 'collaborator').codec).toBe('pcm-f32');
	});
});
