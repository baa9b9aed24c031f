// The gain-reduction meter: factor to dB, colour boundaries, read-out threshold and the 18 dB/s release.
import { describe, expect, it } from 'vitest';
import { handLoop } from '../../../tests/support/handFrames';
import { reductionAtRest, reductionColor, reductionDb, reductionDrawsAlike, reductionPercent, reductionText, stepReduction } from './gainReduction';

describe('gain-reduction meter', () => {
	it.each([
		[1, 0],
		[1.5, 0],
		[0.5, 6.0206],
		[0, 120],
		[-1, 120]
	])('factor %d is %d dB of reduction', (g, db) => expect(reductionDb(g)).toBeCloseTo(db, 3));

	it.each([
		[0, '#22c55e', '0', 0],
		[2.99, '#22c55e', '-3.0', 14.95],
		[3, '#eab308', '-3.0', 15],
		[6, '#ef4444', '-6.0', 30],
		[0.2, '#22c55e', '0', 1],
		[0.26, '#22c55e', '-0.3', 1.3],
		[120, '#ef4444', '-120.0', 100]
	])('%d dB is %s, reads %s, fills %d %%', (db, color, text, percent) => {
		expect(reductionColor(db)).toBe(color);
		expect(reductionText(db)).toBe(text);
		expect(reductionPercent(db)).toBeCloseTo(percent, 9);
	});

	it('rises at once and falls 18 dB/s, a 12 dB drop taking about 0.67 s', () => {
		expect(stepReduction(0, 9, 0)).toBe(9);
		expect(stepReduction(12, 0, 0.05)).toBeCloseTo(11.1, 9);
		expect(stepReduction(12, 0, 5)).toBeCloseTo(10.2, 9);
		let shown = 12;
		let frames = 0;
		while (shown > 0) {
			shown = stepReduction(shown, 0, 1 / 60);
			frames++;
		}
		expect(frames).toBe(40);
		expect(stepReduction(5, 4, 1)).toBe(4);
	});

	it('asks for frames while the shown reduction is released towards the latest, and for none once it is there', () => {
		const frames = handLoop();
		let latest = 12;
		let shown = 0;
		const entry = frames.loop.add((_now, dt) => {
			shown = stepReduction(shown, latest, dt);
			return !reductionAtRest(shown, latest);
		});
		expect(frames.runUntilRest()).toBe(1);
		latest = 0;
		entry.wake();
		expect(frames.runUntilRest()).toBe(40);
		expect(shown).toBe(0);
		entry.end();
	});

	it.each([
		['a steady compressor wobbling in the sixth digit', 4.2, 4.200001, true],
		['a reduction a fiftieth of a dB deeper', 4.2, 4.22, false],
		['the same bar across the yellow boundary', 2.9999999, 3, false],
		['the same bar across the read-out threshold', 0.2, 0.2000001, false]
	])('%s draws alike: %s', (_, a, b, alike) => expect(reductionDrawsAlike(a as number, b as number)).toBe(alike));
});
