// The channel balance read-out, bar and linked patches.
import { describe, expect, it } from 'vitest';
import { balanceDb, balanceFill, balancePatch, balanceText } from './channelBalance';

describe('channel balance', () => {
	it.each([
		[0, 0.04, 'Center'],
		[0, 0.5, '0.5 dB R'],
		[3, -3, '6.0 dB L'],
		[0, -0.05, '0.1 dB L']
	])('left %d, right %d reads %s', (left, right, text) => expect(balanceText(balanceDb(left, right))).toBe(text));

	it.each([
		[-6, { side: 'left', percent: 6.25 }],
		[12, { side: 'right', percent: 12.5 }],
		[96, { side: 'right', percent: 50 }],
		[-100, { side: 'left', percent: 50 }]
	])('a balance of %d dB fills %j', (d, fill) => expect(balanceFill(d)).toEqual(fill));

	it('links the other side inversely in one patch', () => {
		expect(balancePatch('left', 3, true)).toEqual({ leftGainDb: 3, rightGainDb: -3 });
		expect(balancePatch('right', 2, false)).toEqual({ rightGainDb: 2 });
	});
});
