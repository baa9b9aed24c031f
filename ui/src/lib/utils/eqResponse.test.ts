// The EQ's modelled response and its drawing, the band texts and the fader's pointer and wheel rules.
import { describe, expect, it } from 'vitest';
import { eqBandCentres, eqBandDots, eqBandEdges, eqBandLabel, eqCurvePath, eqGainAt, eqGainText, eqFaderPos, eqResponseDb, eqWheelGain, eqX, withBand } from './eqResponse';

const flat = Array(10).fill(0);

describe('EQ response', () => {
	it('puts the edges at the geometric means of neighbouring centres', () => {
		eqBandEdges.forEach((edge, i) => expect(edge).toBeCloseTo(Math.sqrt(eqBandCentres[i] * eqBandCentres[i + 1]), 3));
	});

	it('is flat at 0 dB with every gain at 0, drawn on y 35 with every dot on it', () => {
		for (let f = 20; f <= 20000; f *= 1.17) expect(Math.abs(eqResponseDb(flat, f))).toBeLessThan(1e-9);
		const path = eqCurvePath(flat);
		expect(path.split(' L')).toHaveLength(200);
		expect(path.startsWith('M0.00 35.00')).toBe(true);
		expect(path.endsWith('L325.00 35.00')).toBe(true);
		expect(eqBandDots(flat).every((dot) => dot.y === 35)).toBe(true);
	});

	it('follows one band around its centre', () => {
		const gains = withBand(flat, 5, 6);
		expect(gains).toEqual([0, 0, 0, 0, 0, 6, 0, 0, 0, 0]);
		expect(eqResponseDb(gains, 1000)).toBeGreaterThan(4);
		expect(eqResponseDb(gains, 1000)).toBeLessThanOrEqual(6);
		expect(eqResponseDb(gains, 32)).toBeCloseTo(0, 2);
		expect(eqResponseDb(Array(10).fill(6), 3000)).toBeCloseTo(6, 9);
	});

	it('draws the log axis from 20 Hz to 20 kHz', () => {
		expect(eqX(20)).toBeCloseTo(0, 9);
		expect(eqX(20000)).toBeCloseTo(325, 9);
		expect(eqX(Math.sqrt(20 * 20000))).toBeCloseTo(162.5, 9);
	});
});

describe('EQ band strip', () => {
	it.each([
		[3, '+3.0'],
		[0, '0.0'],
		[-2.5, '-2.5'],
		[0.04, '+0.0']
	])('gain %d reads %s', (gain, text) => expect(eqGainText(gain)).toBe(text));

	it('labels the centres', () => {
		expect(eqBandCentres.map(eqBandLabel)).toEqual(['32', '64', '125', '250', '500', '1k', '2k', '4k', '8k', '16k']);
	});

	it.each([
		[36, 144, 9],
		[0, 144, 18],
		[-50, 144, 18],
		[300, 144, -18],
		[72, 144, 0],
		[10, 144, 15.5]
	])('a press %d px into a %d px fader sets %d dB', (offset, height, gain) => expect(eqGainAt(offset, height)).toBe(gain));

	it.each([
		[2, 100, false, 1],
		[2, -100, false, 3],
		[2.05, 100, true, 1.95],
		[17.5, -1, false, 18],
		[-18, 1, true, -18]
	])('wheel from %d with delta %d (fine %s) gives %d', (gain, delta, fine, next) => expect(eqWheelGain(gain, delta, fine)).toBeCloseTo(next, 12));

	it('places the fader thumb', () => {
		expect([18, 0, -18, 9].map(eqFaderPos)).toEqual([0, 50, 100, 25]);
	});

	it('clamps a band and fills missing elements', () => {
		expect(withBand([1, 2], 2, 30)).toEqual([1, 2, 18, 0, 0, 0, 0, 0, 0, 0]);
	});
});
