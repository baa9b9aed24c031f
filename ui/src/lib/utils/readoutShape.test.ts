// A read-out's shape made and recognised in place: every figure drawn as the widest one, the rest as it reads.
import { describe, expect, it } from 'vitest';
import { hasShape, readoutShape } from './readoutShape';

describe('readout shape', () => {
	it.each([
		['0:00', '6:66'],
		['10:01:59', '66:66:66'],
		['Saved 9s ago', 'Saved 6s ago'],
		['Saved just now', 'Saved just now']
	])('%s has the shape %s', (text, shape) => {
		expect(readoutShape(text)).toBe(shape);
		expect(hasShape(text, shape)).toBe(true);
	});

	it.each([
		['9:59', '66:66'],
		['10:00', '6:66'],
		['9s ago', '6m ago'],
		['1:00', '6:6a'],
		['6:00', 'x:66'],
		['', '6']
	])('%s has not the shape %s', (text, shape) => {
		expect(hasShape(text, shape)).toBe(false);
	});

	it('takes the empty text for the empty shape', () => {
		expect(hasShape('', '')).toBe(true);
	});
});
