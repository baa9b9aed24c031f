// The level meter's ballistics frame by frame, its reset, and the read-out texts and colours.
import { describe, expect, it } from 'vitest';
import { drawsAlike, emptyMeter, stepMeter } from './meterBallistics';
import { handLoop } from '../../../tests/support/handFrames';
import { LEVEL_BAR_PX, emptyLevelMeter, levelBarPercent, levelDrawsAlike, levelMeterAtRest, levelPercent, levelText, levelTone, linearToDb, percentToDbText, resetLevelMeter, stepLevelMeter, type LevelMeterState } from './levelMeter';

const db = (value: number) => 10 ** (value / 20);

/** Runs frames of `dt` s from `start` ms, feeding the same arrays. */
function frames(state: LevelMeterState, peaks: number[], count: number, dt: number, start: number): [LevelMeterState, number] {
	let now = start;
	for (let i = 0; i < count; i++) {
		now += dt * 1000;
		state = stepLevelMeter(state, peaks, peaks, now, dt);
	}
	return [state, now];
}

describe('level meter', () => {
	it('falls 20 dB/s to the floor after a burst while the hold stays 1.5 s and then falls', () => {
		let state = stepLevelMeter(emptyLevelMeter(), [db(-3)], [db(-9)], 1000, 0);
		expect(state.peaks[0]).toBeCloseTo(-3, 9);
		expect(state.rms[0]).toBeCloseTo(-9, 9);
		let now: number;
		[state, now] = frames(state, [0], 10, 0.1, 1000);
		expect(state.peaks[0]).toBeCloseTo(-23, 9);
		expect(state.holds[0]).toBeCloseTo(-3, 9);
		[state, now] = frames(state, [0], 5, 0.1, now);
		expect(state.holds[0]).toBeCloseTo(-3, 9);
		[state, now] = frames(state, [0], 1, 0.1, now);
		expect(state.holds[0]).toBeCloseTo(-5, 9);
		[state] = frames(state, [0], 40, 0.1, now);
		expect(state.peaks[0]).toBe(-60);
		expect(levelText(state.peaks[0])).toBe('\u2212\u221e');
		expect(state.holds[0]).toBeLessThan(-60);
		expect(state.highest[0]).toBeCloseTo(-3, 9);
	});

	it('caps a frame at 0.1 s and latches the clip flag at a peak of 1.0', () => {
		let state = stepLevelMeter(emptyLevelMeter(), [1, db(-20)], [0, 0], 0, 0);
		state = stepLevelMeter(state, [0, 0], [0, 0], 500, 0.5);
		expect(state.peaks).toEqual([-2, -22].map((v) => expect.closeTo(v, 9)));
		expect(state.clips).toEqual([true, false]);
		const reset = resetLevelMeter(state);
		expect(reset.clips).toEqual([false, false]);
		expect(reset.holds).toEqual([-Infinity, -Infinity]);
		expect(reset.highest).toEqual([-Infinity, -Infinity]);
		expect(reset.peaks).toEqual(state.peaks);
		expect(stepLevelMeter(reset, [0], [0], 600, 0.1).peaks).toHaveLength(1);
	});

	it.each([
		[0, -Infinity],
		[0.000001, -Infinity],
		[1, 0],
		[0.5, -6.0206]
	])('linear %d is %d dB', (value, expected) => expect(linearToDb(value)).toBeCloseTo(expected, 3));

	it.each([
		[-1, 'hot', '-1.0'],
		[-1.05, 'warm', '-1.1'],
		[-6, 'warm', '-6.0'],
		[-6.05, 'normal', '-6.0'],
		[-60, 'silent', '\u2212\u221e'],
		[-Infinity, 'silent', '\u2212\u221e']
	])('%d dB is %s and reads %s', (value, tone, text) => {
		expect(levelTone(value)).toBe(tone);
		expect(levelText(value)).toBe(text);
	});

	it('maps levels to the bar and back', () => {
		expect([-60, -30, 0, 6, -Infinity].map(levelPercent)).toEqual([0, 50, 100, 100, 0]);
		// Drawn on the nearest whole pixel of the bar: 230.4 px, 230.6 px and 287.9 px up.
		expect([-12, (230.6 / LEVEL_BAR_PX) * 60 - 60, -0.0208, -60, -Infinity].map(levelBarPercent)).toEqual([230, 231, 288, 0, 0].map((px) => (px * 100) / LEVEL_BAR_PX));
		expect(percentToDbText(70)).toBe('-18.0');
	});

	it('redraws a frame only when what the panel shows changes', () => {
		const base: LevelMeterState = { peaks: [-12], rms: [-18], holds: [-6], holdTimes: [0], highest: [-3], clips: [false] };
		const cases: [string, Partial<LevelMeterState>, boolean][] = [
			['the same state', {}, true],
			['only the hold timer moved', { holdTimes: [200] }, true],
			['the levels fell below the floor', { peaks: [-75], rms: [-80] }, false],
			['the bar fell', { peaks: [-12.5] }, false],
			['the bar wobbled by a thousandth of a dB', { peaks: [-12.001] }, true],
			// -12 dB is 230.4 px up the 288 px bar, and -11.979 dB is where the bar's top reaches the next pixel.
			['the bar rose by a twentieth of a dB within its pixel', { peaks: [-11.99] }, true],
			['the bar fell by a twenty-fifth of a dB within its pixel', { peaks: [-12.04] }, true],
			['the bar rose by a fiftieth of a dB into the next pixel', { peaks: [-11.97] }, false],
			['the RMS line moved within its pixel', { rms: [-17.95] }, true],
			['the hold marker moved within its pixel', { holds: [-6.05] }, true],
			['the RMS line wobbled', { rms: [-17.999] }, true],
			['the hold marker wobbled', { holds: [-6.001] }, true],
			['the RMS line moved', { rms: [-18.5] }, false],
			['the hold marker moved', { holds: [-6.5] }, false],
			['the highest read-out changed', { highest: [-2.9] }, false],
			['the tone changed at the same text', { peaks: [-1.04] }, false],
			['a clip latched', { clips: [true] }, false],
			['another channel count', { peaks: [-12, -12] }, false]
		];
		for (const [name, change, alike] of cases) expect(levelDrawsAlike({ ...base, ...change }, base), name).toBe(alike);
		const silent = { ...base, peaks: [-75], rms: [-80], holds: [-70], highest: [-65] };
		expect(levelDrawsAlike({ ...silent, peaks: [-90], rms: [-Infinity], holds: [-Infinity], highest: [-Infinity] }, silent)).toBe(true);
	});

	it('leaves a steady device meter alone between readings and redraws it as it falls', () => {
		const steady = stepMeter(stepMeter(emptyMeter(), [0.5], 0), [0.5], 1 / 60);
		expect(drawsAlike(stepMeter(steady, [0.5], 1 / 60), steady)).toBe(true);
		// A steady tone's block peaks wobble in the fifth digit: a thousandth of a percent of the bar.
		expect(drawsAlike(stepMeter(steady, [0.49999], 1 / 60), steady)).toBe(true);
		expect(drawsAlike(stepMeter(steady, [0.501], 1 / 60), steady)).toBe(false);
		expect(drawsAlike(stepMeter(steady, [0.1], 1 / 60), steady)).toBe(false);
		expect(drawsAlike(stepMeter(steady, [0.5, 0.5], 1 / 60), steady)).toBe(false);
		const belowScale = stepMeter(emptyMeter(), [0.0001], 0);
		expect(drawsAlike(stepMeter(belowScale, [0.00005], 1 / 60), belowScale)).toBe(true);
	});
});

describe('level meter at rest', () => {
	it('asks for frames after a burst and silence until bars, RMS lines and held peak lie on the floor, then for none', () => {
		const frames = handLoop();
		let peaks = [db(-3)];
		let rms = [db(-9)];
		let state = emptyLevelMeter();
		const entry = frames.loop.add((now, dt) => {
			state = stepLevelMeter(state, peaks, rms, now, dt);
			return !levelMeterAtRest(state, peaks, rms);
		});
		expect(frames.runUntilRest()).toBe(1);

		// The bar takes 2.85 s from -3 dB to the floor; the held peak stays 1.5 s and then takes as long.
		peaks = [0];
		rms = [0];
		entry.wake();
		const moving = frames.runUntilRest();
		expect(Math.abs(moving - 4.35 * 60)).toBeLessThanOrEqual(2);
		expect([state.peaks[0], state.rms[0]]).toEqual([-60, -60]);
		expect(state.holds[0]).toBeLessThanOrEqual(-60);
		expect(levelText(state.peaks[0])).toBe('\u2212\u221e');

		peaks = [db(-12)];
		rms = [db(-18)];
		entry.wake();
		expect(frames.runUntilRest()).toBe(1);
		expect(state.holds[0]).toBeCloseTo(-12, 9);
		entry.end();
	});

	it("hands the page a new state for a steady tone's readings only when they move a drawn edge to another pixel", () => {
		// A tone's readings 33 ms apart: the peak wobbles by up to three hundredths of a dB and the RMS by twice that,
		// each within the pixel of the bar it lies on and the read-out's digits, and then the level rises by a dB.
		const frames = handLoop();
		const wobble = [0, 0.01, -0.02, 0.015, -0.03, 0.005];
		let peaks = [db(-12)];
		let rms = [db(-18.1)];
		let stepped = emptyLevelMeter();
		let drawn = stepped;
		let draws = 0;
		const entry = frames.loop.add((now, dt) => {
			stepped = stepLevelMeter(stepped, peaks, rms, now, dt);
			if (!levelDrawsAlike(stepped, drawn)) {
				drawn = stepped;
				draws++;
			}
			return !levelMeterAtRest(stepped, peaks, rms);
		});
		let now = 0;
		frames.frames.frame((now += 1000 / 60));
		expect(draws).toBe(1);
		// Two display frames a reading, for two seconds.
		for (let i = 0; i < 60; i++) {
			const offset = wobble[i % wobble.length];
			peaks = [db(-12 + offset)];
			rms = [db(-18.1 + 2 * offset)];
			entry.wake();
			frames.frames.frame((now += 1000 / 60));
			frames.frames.frame((now += 1000 / 60));
		}
		expect(draws).toBe(1);
		// A dB up moves the bar by almost 5 px: drawn in the frame after the reading.
		peaks = [db(-11)];
		entry.wake();
		frames.frames.frame((now += 1000 / 60));
		expect(draws).toBe(2);
		expect(levelBarPercent(drawn.peaks[0])).toBe(levelBarPercent(-11));
		entry.end();
	});

	it('stays in motion while a held peak waits out its hold time above a steady reading', () => {
		let state = stepLevelMeter(emptyLevelMeter(), [db(-3)], [db(-9)], 1000, 0);
		state = stepLevelMeter(state, [db(-20)], [db(-26)], 1016, 0.016);
		expect(levelMeterAtRest(state, [db(-20)], [db(-26)])).toBe(false);
		state = stepLevelMeter(state, [db(-20)], [db(-26)], 2600, 0.1);
		expect(levelMeterAtRest(state, [db(-20)], [db(-26)])).toBe(false);
	});
});
