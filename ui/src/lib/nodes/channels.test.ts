import { describe, expect, it } from 'vitest';
import { channelHandleList, channelLabel, darkenColor, edgeColorForHandle, parseChannelHandle } from './channels';
import { ArmedChannels } from '$lib/stores/armedChannels.svelte';

describe('channel handles', () => {
	it.each([
		[undefined, '#a3a3a3'],
		['', '#a3a3a3'],
		['ch1', '#ef4444'],
		['ch17', '#ef4444'],
		['ch2', '#3b82f6'],
		['peer:abc:0', '#ef4444'],
		['peer:abc:1', '#3b82f6'],
		['peer:a:b:2', '#22c55e'],
		['peer:abc', '#a3a3a3'],
		['sidechain', '#a3a3a3'],
		['mixed', '#a3a3a3']
	])('cable colour of %s is %s', (handle, colour) => {
		expect(edgeColorForHandle(handle)).toBe(colour);
	});

	it.each([
		['ch1', 1],
		['ch12', 12],
		['ch', null],
		['ch1a', null],
		['xch1', null],
		['sidechain', null],
		[null, null]
	])('parses %s as %s', (handle, channel) => {
		expect(parseChannelHandle(handle)).toBe(channel);
	});

	it.each([
		['#ef4444', '#8f2929'],
		['#a3a3a3', '#626262'],
		['#eab308', '#8c6b05'],
		['#FFFFFF', '#999999']
	])('darkens %s to %s', (colour, darker) => {
		expect(darkenColor(colour)).toBe(darker);
	});

	it.each([
		[0, 2, 'L'],
		[1, 2, 'R'],
		[0, 1, 'ch1'],
		[2, 3, 'ch3']
	])('labels channel %i of %i as %s', (index, count, label) => {
		expect(channelLabel(index, count)).toBe(label);
	});

	const rows = (slots: ReturnType<typeof channelHandleList>) => slots.map((s) => `${s.id}${s.occupied ? '*' : ''}`);
	it.each([
		['nothing in use, growing', [], true, Infinity, 0, ['ch1']],
		['nothing in use, not growing', [], false, Infinity, 0, []],
		['ch3 in use, growing', ['ch3'], true, Infinity, 0, ['ch1', 'ch2', 'ch3*', 'ch4']],
		['ch3 in use, growing, max 2', ['ch3'], true, 2, 0, ['ch1', 'ch2']],
		['sidechain does not count', ['ch1', 'sidechain'], true, Infinity, 0, ['ch1*', 'ch2']],
		['min 2, max 2, self-growing', [], true, 2, 2, ['ch1', 'ch2']],
		['ch1 and ch2 in use', ['ch1', 'ch2'], true, Infinity, 0, ['ch1*', 'ch2*', 'ch3']],
		['only ch2 left', ['ch2'], true, Infinity, 0, ['ch1', 'ch2*', 'ch3']]
	])('slot list: %s', (_name, handles, grow, max, min, expected) => {
		expect(rows(channelHandleList(handles, grow, max, min))).toEqual(expected);
	});

	it('toggles armed channels per node', () => {
		const armed = new ArmedChannels();
		armed.toggle('a', 2);
		armed.toggle('a', 2);
		expect([armed.nodeId, armed.channels]).toEqual([null, []]);
		armed.toggle('a', 3);
		armed.toggle('a', 1);
		expect([armed.nodeId, armed.channels, armed.has('a', 3), armed.has('b', 3)]).toEqual(['a', [1, 3], true, false]);
		armed.toggle('b', 5);
		expect([armed.nodeId, armed.channels]).toEqual(['b', [5]]);
		armed.clear();
		expect([armed.nodeId, armed.channels]).toEqual([null, []]);
	});
});
