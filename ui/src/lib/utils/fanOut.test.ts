import { describe, expect, it } from 'vitest';
import { fanOut, type FanOutInput } from './fanOut';
import type { CanvasEdge } from './pipelineDocument';

const old: CanvasEdge = { id: 'old', type: 'channel', source: 'x', sourceHandle: 'ch1', target: 'y', targetHandle: 'ch1' };
const dropped = (sourceHandle: string, targetHandle: string | undefined, source = 'a'): CanvasEdge => ({
	id: 'drag',
	type: 'channel',
	source,
	sourceHandle,
	target: 'b',
	targetHandle
});

function run(edge: CanvasEdge, armed: number[], limit?: number, armedNodeId: string | null = 'a') {
	let n = 0;
	const input: FanOutInput = {
		edges: [old, edge],
		knownIds: new Set(['old']),
		armedNodeId,
		armedChannels: armed,
		inputLimit: () => limit,
		newId: () => `new${++n}`,
		animated: true
	};
	return fanOut(input);
}

const pairs = (edges: CanvasEdge[] | null) => edges?.filter((e) => e.id !== 'old').map((e) => `${e.sourceHandle}>${e.targetHandle}`);

describe('fanOut', () => {
	it.each([
		['channel 2 of 1,2,3 onto ch1, no limit', dropped('ch2', 'ch1'), [1, 2, 3], undefined, ['ch2>ch2', 'ch1>ch1', 'ch3>ch3']],
		['channel 2 of 1,2,3 onto ch3, limit 4', dropped('ch2', 'ch3'), [1, 2, 3], 4, ['ch2>ch4', 'ch1>ch3']],
		['onto a sidechain input starts at ch1', dropped('ch1', 'sidechain'), [1, 2], undefined, ['ch1>ch1', 'ch2>ch2']],
		['the dragged channel without a slot is removed', dropped('ch3', 'ch2'), [1, 3], 2, ['ch1>ch2']]
	])('%s', (_name, edge, armed, limit, expected) => {
		const result = run(edge, armed, limit);
		expect(pairs(result.edges)).toEqual(expected);
		expect(result.clearArmed).toBe(true);
		// The added cables never count as new at the next change.
		expect([...result.knownIds].sort()).toEqual(result.edges!.map((e) => e.id).sort());
	});

	it.each([
		['one armed channel', dropped('ch1', 'ch1'), [1]],
		['a channel that is not armed', dropped('ch4', 'ch1'), [1, 2]],
		['another node', dropped('ch1', 'ch1', 'z'), [1, 2]],
		['no target handle', dropped('ch1', undefined), [1, 2]]
	])('does nothing for %s', (_name, edge, armed) => {
		const result = run(edge, armed);
		expect(result.edges).toBeNull();
		expect(result.clearArmed).toBe(false);
		expect(result.knownIds).toEqual(new Set(['old', 'drag']));
	});

	it('gives the new cables the animation setting and the type "channel"', () => {
		const result = run(dropped('ch1', 'ch1'), [1, 2]);
		expect(result.edges!.at(-1)).toMatchObject({ id: 'new1', type: 'channel', source: 'a', target: 'b', animated: true });
	});
});
