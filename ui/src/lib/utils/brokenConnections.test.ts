import { describe, expect, it } from 'vitest';
import { brokenNote, findBrokenCables, type MeasuredNode } from './brokenConnections';

const handle = (id: string, y: number) => ({ id, x: 0, y, width: 5, height: 10 });
const nodes = new Map<string, MeasuredNode>([
	['mic', { id: 'mic', kind: 'microphone', rect: { x: 0, y: 0, width: 100, height: 60 }, sources: [handle('ch1', 20), handle('ch2', 40)], targets: [] }],
	['spk', { id: 'spk', kind: 'speaker', rect: { x: 300, y: 0, width: 100, height: 60 }, sources: [], targets: [handle('ch1', 20)] }],
	['new', { id: 'new', kind: 'gain', rect: { x: 0, y: 200, width: 0, height: 0 }, sources: [], targets: [] }]
]);
const cable = (id: string, source: string, sourceHandle: string | undefined, target: string, targetHandle: string | undefined) => ({
	id,
	source,
	sourceHandle,
	target,
	targetHandle
});

describe('findBrokenCables', () => {
	it('leaves intact cables and cables of unmeasured nodes alone and draws the rest to the node border', () => {
		const broken = findBrokenCables(
			[
				cable('intact', 'mic', 'ch1', 'spk', 'ch1'),
				cable('first-handle', 'mic', undefined, 'spk', undefined),
				cable('unmeasured', 'mic', 'ch1', 'new', 'ch1'),
				cable('gone', 'mic', 'ch2', 'spk', 'ch2')
			],
			nodes
		);
		expect(broken.map((b) => b.id)).toEqual(['gone']);
		expect(broken[0].nodeEnds).toEqual(['spk']);
		expect(broken[0].from).toEqual({ x: 2.5, y: 45 });
		// The speaker's end: where the ray from its centre towards the microphone's handle leaves its border, 5 px out.
		expect(broken[0].to.x).toBeLessThan(300);
		expect(broken[0].to.x).toBeGreaterThan(294);
	});
});

describe('brokenNote', () => {
	it.each([
		[1, true, 'A cable is still plugged in here, but there is nowhere to take it right now. Pick a device with enough channels, or remove the cable.'],
		[
			6,
			false,
			'6 cables are still plugged in here, but there is nowhere to take them right now. This node passes channels through, so its outputs disappear once its input is disconnected. Feed it again, or remove the cables.'
		]
	])('%i cables, device %s', (count, device, text) => {
		expect(brokenNote(count, device)).toBe(text);
	});
});
