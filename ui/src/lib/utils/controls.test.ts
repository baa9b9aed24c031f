import { describe, expect, it } from 'vitest';
import { filterOptions, formatSampleRate, highlightCell, parseFieldValue, sliderKeyValue, sliderText } from './controls';
import { handLoop } from '../../../tests/support/handFrames';
import { emptyMeter, meterAtRest, meterPercent, peakDb, stepMeter, type MeterState } from './meterBallistics';

describe('slider', () => {
	it.each([
		[3, 1, ' dB', '3 dB'],
		[3, 0.1, ' dB', '3.0 dB'],
		[-2.25, 0.5, '', '-2.3'],
		[42.6, 1, '%', '43%']
	])('shows %d with step %d and unit %j as %s', (value, step, unit, text) => {
		expect(sliderText(value, step, unit)).toBe(text);
	});

	it.each([
		['1e1', 5],
		['  2.5 ', 2.5],
		['', null],
		['   ', null],
		['-3', 0],
		['abc', null],
		['1,5', 1.5],
		['−1', 0],
		['4.', 4],
		['1,5.2', null],
		['1,2,3', null],
		['Infinity', null]
	])('reads the field text %j in 0..5 as %s', (text, value) => {
		expect(parseFieldValue(text, 0, 5)).toBe(value);
	});

	it.each([
		['-18,5', -18.5],
		['−12', -12],
		['−0,25', -0.25],
		['+6', 6]
	])('reads %j in -60..24 as %d, as typed in any locale', (text, value) => {
		expect(parseFieldValue(text, -60, 24)).toBe(value);
	});

	const range = { min: 0, max: 20, step: 1 };
	it.each([
		['ArrowUp', {}, 2, 3],
		['ArrowRight', {}, 2, 3],
		['ArrowDown', {}, 2, 1],
		['ArrowLeft', {}, 0, 0],
		['ArrowUp', { shiftKey: true }, 2, 2.1],
		['ArrowUp', { altKey: true }, 2, 12],
		['ArrowUp', { altKey: true, shiftKey: true }, 2, 12],
		['ArrowUp', { altKey: true }, 15, 20],
		['Home', {}, 7, 0],
		['End', {}, 7, 20],
		['PageUp', {}, 7, null]
	])('%s %o at %d gives %s', (key, modifiers, value, expected) => {
		const result = sliderKeyValue(key, { altKey: false, shiftKey: false, ...modifiers }, value, range);
		if (expected === null) expect(result).toBeNull();
		else expect(result).toBeCloseTo(expected, 10);
	});
});

describe('search filter', () => {
	const options = [
		{ value: 'a', label: 'Built-in Audio', subtitle: 'Analog Stereo' },
		{ value: 'b', label: 'Headset', subtitle: 'USB Audio Device' },
		{ value: 'c', label: 'Comp', badge: 'CLAP' }
	];
	it.each([
		['usb', ['b']],
		['  AUDIO ', ['a', 'b']],
		['clap', ['c']],
		['', ['a', 'b', 'c']],
		['nothing', []]
	])('%j matches %o', (filter, values) => {
		expect(filterOptions(options, filter).map((o) => o.value)).toEqual(values);
	});
});

describe('segmented picker highlight', () => {
	it('places the fifth of six options in three columns at the middle of the second row', () => {
		const cell = highlightCell(4, 6, 3)!;
		expect(cell.left).toBeCloseTo(33.33, 1);
		expect(cell.top).toBe(50);
		expect(cell.width).toBeCloseTo(33.33, 1);
		expect(cell.height).toBe(50);
	});
	it('draws no highlight for a value that matches no option', () => {
		expect(highlightCell(-1, 4, 4)).toBeNull();
	});
});

describe('formatSampleRate', () => {
	it.each([
		[48000, '48 kHz'],
		[44100, '44.1 kHz'],
		[96000, '96 kHz'],
		[22050, '22.1 kHz'],
		[800, '800 Hz']
	])('%d is %s', (rate, text) => {
		expect(formatSampleRate(rate)).toBe(text);
	});
});

describe('level meter ballistics', () => {
	it.each([
		[1, 0, 100],
		[0.001, 0, 0],
		[1, -6, 90],
		[0, 0, 0],
		[0.0000005, 0, 0]
	])('a peak of %d with offset %d shows %d %%', (peak, offset, percent) => {
		expect(meterPercent(peakDb(peak, offset))).toBeCloseTo(percent, 6);
	});

	function run(state: MeterState, peaks: number[], seconds: number, dt = 1 / 60): MeterState {
		for (let t = 0; t < seconds - 1e-9; t += dt) state = stepMeter(state, peaks, dt);
		return state;
	}

	it('holds a peak 1.5 s before it falls at 20 dB/s while the level falls at 30 dB/s from the start', () => {
		let state = stepMeter(emptyMeter(), [1], 0);
		expect(state.levels[0]).toBe(0);
		state = run(state, [0], 1);
		expect(state.levels[0]).toBeCloseTo(-30, 6);
		expect(state.holds[0]).toBe(0);
		state = run(state, [0], 0.5);
		expect(state.holds[0]).toBe(0);
		state = run(state, [0], 1);
		// Roughly a second of falling after the hold ends.
		expect(state.holds[0]).toBeLessThan(-18);
		expect(state.holds[0]).toBeGreaterThan(-21);
	});

	it('asks for frames after a burst and silence until bar and held peak lie on the floor, and for none while a reading holds', () => {
		const frames = handLoop();
		let peaks = [1];
		let state = emptyMeter();
		const entry = frames.loop.add((_now, dt) => {
			state = stepMeter(state, peaks, dt);
			return !meterAtRest(state, peaks);
		});
		expect(frames.runUntilRest()).toBe(1);
		expect(frames.frames.waiting).toBe(false);

		// The level is on the floor after 2 s; the held peak stays 1.5 s and takes 3 s more.
		peaks = [0];
		entry.wake();
		const moving = frames.runUntilRest();
		expect(Math.abs(moving - 4.5 * 60)).toBeLessThanOrEqual(2);
		expect([meterPercent(state.levels[0]), meterPercent(state.holds[0])]).toEqual([0, 0]);

		// A reading above the floor is drawn in the next frame, and a steady one moves nothing after it.
		peaks = [0.5];
		entry.wake();
		expect(frames.runUntilRest()).toBe(1);
		expect(state.levels[0]).toBeCloseTo(20 * Math.log10(0.5), 9);
		entry.end();
	});

	it.each([
		['settled on the reading', { levels: [peakDb(0.5)], holds: [peakDb(0.5)], timers: [0] }, [0.5], true],
		['a held peak still above the reading', { levels: [-6], holds: [-3], timers: [0.2] }, [0.5], false],
		['a level still falling to the reading', { levels: [-5], holds: [-5], timers: [0] }, [0.5], false],
		['both below the floor, still falling', { levels: [-70], holds: [-65], timers: [3] }, [0], true],
		['a channel more than drawn', { levels: [peakDb(0.5)], holds: [peakDb(0.5)], timers: [0] }, [0.5, 0.5], false]
	])('is at rest when %s', (_what, state, peaks, rest) => {
		expect(meterAtRest(state, peaks)).toBe(rest);
	});

	it('caps a long frame at 0.1 s and keeps the last levels of a steady signal', () => {
		const state = stepMeter(stepMeter(emptyMeter(), [1], 0), [0], 5);
		expect(state.levels[0]).toBeCloseTo(-3, 6);
		expect(run(emptyMeter(), [0.5], 3).levels[0]).toBeCloseTo(20 * Math.log10(0.5), 6);
	});
});
