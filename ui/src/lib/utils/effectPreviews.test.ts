// The effect drawings' key points: the saturator's tanh inside its ceiling, the compressor's and gate's
// curves, the delay's taps, the reverb's decay rate and the gate's lamp state.
import { describe, expect, it } from 'vitest';
import {
	compressorCurve,
	compressorTransfer,
	delayTaps,
	delayX,
	gateCurve,
	gateState,
	gateTransfer,
	reverbDecayRate,
	reverbEnvelope,
	reverbReflections,
	reverbWidthBand,
	saturatorCurve,
	satY
} from './effectPreviews';

const points = (list: string) => list.split(' ').map((pair) => pair.split(',').map(Number));

describe('saturator transfer', () => {
	it('is tanh(a) at ceiling 0 dB and no drive, and nearly a step at 24 dB of drive', () => {
		const plain = points(saturatorCurve(0, 0));
		expect(plain).toHaveLength(61);
		expect(plain[60][1]).toBeCloseTo(satY(Math.tanh(1.2)), 2);
		expect(saturatorCurve(0, 0).split(' ')[0]).toBe('0.00,' + satY(Math.tanh(-1.2)).toFixed(2));
		const hard = points(saturatorCurve(0, 24));
		expect(hard[10][1]).toBeCloseTo(satY(-1), 1);
		expect(hard[50][1]).toBeCloseTo(satY(1), 1);
	});
});

describe('compressor transfer', () => {
	const hard = { thresholdDb: -20, ratio: 4, kneeDb: 0, makeupDb: 0 };
	it.each([
		[-40, -40],
		[-20, -20],
		[0, -15],
		[-8, -17]
	])('hard knee: %d dB in gives %d dB out', (input, output) => expect(compressorTransfer(input, hard)).toBeCloseTo(output, 9));

	it('bends smoothly over a 6 dB knee and adds makeup', () => {
		const soft = { ...hard, kneeDb: 6 };
		expect(compressorTransfer(-23, soft)).toBeCloseTo(-23, 9);
		expect(compressorTransfer(-17, soft)).toBeCloseTo(-17 - 3 * 0.75, 9);
		expect(compressorTransfer(-20, soft)).toBeCloseTo(-20 - (0.75 * 9) / 12, 9);
		expect(compressorTransfer(-40, { ...hard, makeupDb: 4 })).toBe(-36);
	});

	it('draws 81 points with one decimal, clamped to the box', () => {
		const list = compressorCurve({ thresholdDb: -60, ratio: 1, kneeDb: 0, makeupDb: 30 }).split(' ');
		expect(list).toHaveLength(81);
		expect(list[0]).toBe('0.0,35.0');
		expect(list.every((pair) => /^\d+\.\d,\d+\.\d$/.test(pair))).toBe(true);
		expect(list.at(-1)).toBe('130.0,0.0');
	});
});

describe('noise gate', () => {
	it.each([
		[-60, -40],
		[-43, -40],
		[-41.5, -41.5 + (-40 + 41.5) * 0.75],
		[-40, -40],
		[-10, -10]
	])('threshold and range -40: %d dB in gives %d out', (input, output) => expect(gateTransfer(input, -40, -40)).toBeCloseTo(output, 9));

	it('draws 101 points', () => expect(gateCurve(-40, -40).split(' ')).toHaveLength(101));

	it.each([
		[0.9, 'open'],
		[0.86, 'open'],
		[0.85, 'hold'],
		[0.5, 'hold'],
		[0.15, 'closed'],
		[0.1, 'closed'],
		[2, 'open'],
		[-1, 'closed']
	])('a factor of %d lights %s', (g, state) => expect(gateState(g)).toBe(state));
});

describe('delay taps', () => {
	it('draws the dry tap and the echoes above 0.03', () => {
		const taps = delayTaps(250, 0.4, 0.35);
		expect(taps.map((t) => t.x)).toEqual([10, delayX(250), delayX(500), delayX(750)]);
		expect(taps.slice(1).map((t) => t.strength)).toEqual([0.35, 0.35 * 0.4, 0.35 * 0.4 * 0.4].map((v) => expect.closeTo(v, 9)));
		expect(taps[3].height).toBeCloseTo(2.24, 9);
		expect(delayTaps(250, 0.4, 0.03)).toHaveLength(1);
		expect(delayTaps(250, 0, 0.5)).toHaveLength(2);
		expect(delayTaps(1500, 0.9, 0.9)).toHaveLength(2);
	});
});

describe('reverb envelope', () => {
	it('decays at k = 2 for the largest, least damped room and at once for the smallest, most damped', () => {
		expect(reverbDecayRate(1, 0)).toBe(2);
		expect(reverbDecayRate(0, 1)).toBe(150);
		const steep = reverbEnvelope(150);
		expect(steep).toHaveLength(122);
		expect(steep[3][1]).toBeGreaterThan(43.9);
		expect(steep.at(-1)).toEqual([208, expect.closeTo(44, 9)]);
	});

	it('draws a width band of 122 points and five reflections', () => {
		expect(reverbWidthBand(2, 1).split(' ')).toHaveLength(122);
		expect(reverbWidthBand(2, 0).split(' ').slice(0, 61)).toEqual(reverbWidthBand(2, 0).split(' ').slice(61).reverse());
		const reflections = reverbReflections(2);
		expect(reflections.map((r) => r.x)).toEqual([0.04, 0.09, 0.15, 0.22, 0.31].map((r) => 3 + r * 205));
		expect(reflections[0].height).toBeCloseTo(Math.exp(-0.24) * 44, 9);
	});
});
