// The canvas's hints read as sentences: one channel is "1 channel", a loop names both nodes.
import { describe, expect, it } from 'vitest';
import { armedHint, loopRefusal } from './canvasTexts';

describe('canvas hints', () => {
	it.each([
		[1, '1 channel armed — drag any one to connect them all, Esc to clear'],
		[2, '2 channels armed — drag any one to connect them all, Esc to clear']
	])('%d armed', (count, text) => expect(armedHint(count)).toBe(text));

	it('names the nodes of a refused loop', () => {
		expect(loopRefusal('Delay', 'Gain')).toBe('A cable from “Delay” to “Gain” would make a loop (“Gain” already feeds “Delay”), so it was not made.');
		expect(loopRefusal('Gain', 'Gain')).toBe('A cable from “Gain” back into itself would make a loop, so it was not made.');
	});
});
