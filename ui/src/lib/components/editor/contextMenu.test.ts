import { describe, expect, it, vi, type Mock } from 'vitest';
import { nodeMenuItems, type NodeMenuOperations } from './contextMenu';
import { canvasNode } from '$lib/nodes/canvasNodes';
import type { CanvasNode } from '$lib/utils/pipelineDocument';

const node = (type: string, data: Record<string, unknown> = {}): CanvasNode => canvasNode('n', type, { x: 0, y: 0 }, data);

function ops(running = false): Record<keyof NodeMenuOperations, Mock> {
	return {
		emitNodeAction: vi.fn(),
		seekAudioFile: vi.fn(),
		updateNodeData: vi.fn(),
		updateEffect: vi.fn(),
		copy: vi.fn(),
		deleteNode: vi.fn(),
		isRunning: vi.fn(() => running)
	};
}

describe('node menu', () => {
	it.each([
		['audioFile', {}, ['Choose file...', 'Rewind', 'Loop on', 'Copy', 'Delete']],
		['audioFile', { loopEnabled: true }, ['Choose file...', 'Rewind', 'Loop off', 'Copy', 'Delete']],
		['microphone', {}, ['Refresh', 'Copy', 'Delete']],
		['speaker', {}, ['Refresh', 'Copy', 'Delete']],
		['systemAudio', {}, ['Copy', 'Delete']],
		['fileRecording', {}, ['Choose file...', 'Copy', 'Delete']],
		['mute', { muted: true }, ['Unmute', 'Copy', 'Delete']],
		['levelMeter', {}, ['Reset peaks', 'Copy', 'Delete']],
		['gain', { bypassed: false }, ['Bypass', 'Copy', 'Delete']],
		['compressor', { bypassed: true }, ['Engage', 'Copy', 'Delete']],
		['declick', {}, ['Copy', 'Delete']]
	])('%s %o', (kind, data, labels) => {
		expect(nodeMenuItems(node(kind, data), ops()).map((item) => item.label)).toEqual(labels);
	});

	it.each([
		[false, '/x.wav', true],
		[true, null, true],
		[true, '/x.wav', false]
	])('Rewind with running %s and file %s is disabled: %s', (running, filePath, disabled) => {
		const rewind = nodeMenuItems(node('audioFile', { filePath }), ops(running)).find((item) => item.label === 'Rewind')!;
		expect(rewind.disabled).toBe(disabled);
	});

	it('bypass and mute change the data and send the same field at once', () => {
		const o = ops();
		nodeMenuItems(node('gain', { bypassed: false }), o)[0].action();
		nodeMenuItems(node('mute', { muted: true }), o)[0].action();
		expect(o.updateNodeData.mock.calls).toEqual([
			['n', { bypassed: true }],
			['n', { muted: false }]
		]);
		expect(o.updateEffect.mock.calls).toEqual(o.updateNodeData.mock.calls);
	});
});
