// The live commands between two canvas states: each effect field a panel sends at once, the capture volume, and
// nothing for what only a re-wire carries (nodes added or removed, a look-ahead, a device, a file).
import { describe, expect, it } from 'vitest';
import { liveEdits, type LiveEdit } from './liveEdits';

type State = { id: string; kind: string; data: Record<string, unknown> };
const node = (id: string, kind: string, data: Record<string, unknown>): State => ({ id, kind, data });

describe('liveEdits', () => {
	const cases: [string, State[], State[], LiveEdit[]][] = [
		['an EQ band', [node('q', 'eq', { gainsDb: [0, -6], bypassed: false })], [node('q', 'eq', { gainsDb: [0, 0], bypassed: false })], [{ command: 'updateEffect', nodeId: 'q', data: { gainsDb: [0, 0] } }]],
		['a bypass', [node('g', 'gain', { gainDb: 0, bypassed: true })], [node('g', 'gain', { gainDb: 0, bypassed: false })], [{ command: 'updateEffect', nodeId: 'g', data: { bypassed: false } }]],
		['a mute', [node('m', 'mute', { muted: true, bypassed: false })], [node('m', 'mute', { muted: false, bypassed: false })], [{ command: 'updateEffect', nodeId: 'm', data: { muted: false } }]],
		['two compressor fields at once', [node('c', 'compressor', { thresholdDb: -30, ratio: 8, kneeDb: 6 })], [node('c', 'compressor', { thresholdDb: -18, ratio: 3, kneeDb: 6 })], [{ command: 'updateEffect', nodeId: 'c', data: { thresholdDb: -18, ratio: 3 } }]],
		['a plug-in parameter', [node('p', 'plugin', { pluginParams: { '1': 0.2 } })], [node('p', 'plugin', { pluginParams: { '1': 0.7 } })], [{ command: 'updateEffect', nodeId: 'p', data: { pluginParams: { '1': 0.7 } } }]],
		['an application capture volume', [node('a', 'appAudio', { volume: 0.3 })], [node('a', 'appAudio', { volume: 1 })], [{ command: 'setInputVolume', nodeId: 'a', scalar: 1 }]],
		['a limiter look-ahead (re-wire only)', [node('l', 'limiter', { lookaheadMs: 10, releaseMs: 50 })], [node('l', 'limiter', { lookaheadMs: 5, releaseMs: 50 })], []],
		['a microphone device (re-wire only)', [node('mic', 'microphone', { deviceId: 'A' })], [node('mic', 'microphone', { deviceId: 'B' })], []],
		['a node added back (re-wire only)', [], [node('g', 'gain', { gainDb: -6 })], []],
		['a node of another kind under the same id', [node('x', 'gain', { gainDb: 0 })], [node('x', 'delay', { mix: 1 })], []],
		['unchanged data in a new object', [node('g', 'gain', { gainDb: -3 })], [node('g', 'gain', { gainDb: -3 })], []]
	];
	it.each(cases)('%s', (_, before, after, expected) => {
		expect(liveEdits(before, after)).toEqual(expected);
	});
});
