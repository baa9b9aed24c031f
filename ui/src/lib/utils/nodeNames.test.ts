// Node names in messages: the kind's label, numbered among nodes of one kind, and put beside an engine text
// that names nodes by id, which is kept whole.
import { describe, expect, it } from 'vitest';
import { nodeName, withNodeNames } from './nodeNames';

const nodes = [
	{ id: 'bvn4306vvab0t4ywx36lyvp9', kind: 'gain' },
	{ id: 'k2d0f7s9q8w1e3r5t6y7u8i9', kind: 'gain' },
	{ id: 'tts0000000000000000000001', kind: 'tts' },
	{ id: 'm', kind: 'microphone' }
];

describe('node names', () => {
	it.each([
		['bvn4306vvab0t4ywx36lyvp9', 'Gain 1'],
		['k2d0f7s9q8w1e3r5t6y7u8i9', 'Gain 2'],
		['m', 'Microphone'],
		['nowhere', null]
	])('%s is %s', (id, name) => expect(nodeName(nodes, id)).toBe(name));

	it.each([
		['invalid graph: cycle detected at node bvn4306vvab0t4ywx36lyvp9', 'invalid graph: cycle detected at node bvn4306vvab0t4ywx36lyvp9 (node bvn4306vvab0t4ywx36lyvp9 is “Gain 1”)'],
		['TTS node tts0000000000000000000001 only exposes mono ch1', 'TTS node tts0000000000000000000001 only exposes mono ch1 (node tts0000000000000000000001 is “TTS”)'],
		// A short id is not looked for, and an id inside a longer word is not this node's.
		['Microphone m has no device selected', 'Microphone m has no device selected'],
		['node xbvn4306vvab0t4ywx36lyvp9 is gone', 'node xbvn4306vvab0t4ywx36lyvp9 is gone']
	])('%s', (text, shown) => expect(withNodeNames(text, nodes)).toBe(shown));
});
