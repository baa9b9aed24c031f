// The waveform plot: segment envelopes, pushing blocks into the columns, the 300-block ring, rebuilding after a
// zoom or width change, lane changes, the amplitude scale and the path text.
import { describe, expect, it } from 'vitest';
import { BLOCK_SAMPLES, HISTORY_BLOCKS, WaveformPlot, amplitudeScale, plotColumns, segmentEnvelope, segsFrom, zoomSegs } from './waveform';

/** A block whose segment k (of `segs`) peaks at +value and -value/2, value = (k + 1) / 100 + offset. */
function marked(segs: number, offset = 0): number[] {
	const length = Math.floor(BLOCK_SAMPLES / segs);
	return Array.from({ length: BLOCK_SAMPLES }, (_, i) => {
		const value = Math.floor(i / length) / 100 + 0.01 + offset;
		return i % 2 === 0 ? value : -value / 2;
	});
}

// Envelopes are 32-bit floats: compare at six decimals.
const round = (v: number) => Number(v.toFixed(6));
const column = (plot: WaveformPlot, lane: number, x: number) => [round(plot.upper[lane][x]), round(plot.lower[lane][x])];
const uppers = (plot: WaveformPlot, lane = 0) => Array.from(plot.upper[lane], round);

describe('segment envelope', () => {
	const ramp = Array.from({ length: BLOCK_SAMPLES }, (_, i) => i / BLOCK_SAMPLES);
	it.each([
		['silence', new Array(BLOCK_SAMPLES).fill(0), 0, 4, [0, 0]],
		['a sample above 1 is capped', [0.2, 1.7, -0.1], 0, 4, [1, -0.1]],
		['a sample below -1 is floored', [-3, 0.1], 0, 1, [0.1, -1]],
		['negative only still holds zero', new Array(BLOCK_SAMPLES).fill(-0.5), 2, 4, [0, -0.5]],
		['segs 16: segment 1 is samples 64..127', ramp, 1, 16, [127 / 1024, 0]],
		['segs 4: segment 3 is samples 768..1023', ramp, 3, 4, [1023 / 1024, 0]],
		['segs 3 leaves sample 1023 out', ramp.map((v, i) => (i === 1023 ? 1 : 0)), 2, 3, [0, 0]],
		['segs 1 is the whole block', ramp, 0, 1, [1023 / 1024, 0]]
	])('%s', (_, samples, k, segs, expected) => expect(segmentEnvelope(samples as number[], k as number, segs as number)).toEqual(expected));
});

describe('waveform sizes and zoom', () => {
	it.each([
		[105, 42.5],
		[52.5, 16.25],
		[10, 4],
		[200, 90]
	])('a lane %d px high draws 1.0 at %d px', (h, a) => expect(amplitudeScale(h)).toBeCloseTo(a, 9));

	it.each([
		[4, -1, 3],
		[1, -1, 1],
		[16, 1, 16],
		[15, 1, 16]
	])('segs %d zoomed by %d is %d', (segs, delta, next) => expect(zoomSegs(segs, delta)).toBe(next));

	it.each([
		[undefined, 4],
		['8', 4],
		[0, 1],
		[40, 16],
		[7, 7]
	])('stored segs %j reads %d', (stored, segs) => expect(segsFrom(stored)).toBe(segs));

	it('gives a 240 px plot 210 columns, about 52 blocks at segs 4', () => {
		expect(plotColumns(240)).toBe(210);
		expect(plotColumns(10)).toBe(1);
	});
});

describe('waveform plot', () => {
	it('writes a block as segs columns at the right end and shifts older ones left', () => {
		const plot = new WaveformPlot();
		plot.rebuild(4, 10);
		plot.push([marked(4)], 4);
		expect(plot.lanes).toBe(1);
		expect(column(plot, 0, 5)).toEqual([0, 0]);
		expect([6, 7, 8, 9].map((x) => column(plot, 0, x)[0])).toEqual([0.01, 0.02, 0.03, 0.04]);
		expect(column(plot, 0, 9)[1]).toBe(-0.02);
		plot.push([marked(4, 0.5)], 4);
		expect([1, 2, 3, 4, 5, 6, 9].map((x) => column(plot, 0, x)[0])).toEqual([0, 0.01, 0.02, 0.03, 0.04, 0.51, 0.54]);
	});

	it('starts again with two lanes when stereo follows mono', () => {
		const plot = new WaveformPlot();
		plot.rebuild(4, 8);
		plot.push([marked(4)], 4);
		plot.push([marked(4), marked(4, 0.2)], 4);
		expect(plot.lanes).toBe(2);
		expect(plot.count).toBe(1);
		expect(column(plot, 1, 7)[0]).toBe(0.24);
		expect(column(plot, 0, 3)).toEqual([0, 0]);
	});

	it('rebuilds a zoom or a wider plot from the history, newest block at the right end', () => {
		const plot = new WaveformPlot();
		plot.rebuild(2, 4);
		for (let b = 0; b < 3; b++) plot.push([marked(2, b / 10)], 2);
		plot.rebuild(2, 8);
		// Blocks 0, 1, 2 two columns each, right-aligned; the two left columns stay empty.
		expect(uppers(plot)).toEqual([0, 0, 0.01, 0.02, 0.11, 0.12, 0.21, 0.22]);
		plot.rebuild(1);
		expect(uppers(plot)).toEqual([0, 0, 0, 0, 0, 0.02, 0.12, 0.22]);
		plot.rebuild(4, 5);
		expect(uppers(plot)).toEqual([0.12, 0.21, 0.21, 0.22, 0.22]);
	});

	it('keeps only the newest 300 blocks', () => {
		const plot = new WaveformPlot();
		plot.rebuild(1, 400);
		for (let b = 0; b <= HISTORY_BLOCKS; b++) plot.push([[b / 1000]], 1);
		expect(plot.count).toBe(HISTORY_BLOCKS);
		plot.rebuild(1, 400);
		expect([99, 100, 399].map((x) => column(plot, 0, x)[0])).toEqual([0, 0.001, 0.3]);
	});

	it('writes the filled path with one decimal, upper edge left to right then lower edge back', () => {
		const plot = new WaveformPlot();
		plot.rebuild(1, 3);
		plot.push([[0.5, -0.25]], 1);
		plot.push([[]], 1);
		plot.push([[1]], 1);
		expect(plot.path(0, 10)).toBe('M0 -5.0L1 0.0L2 -10.0L2 0.0L1 0.0L0 2.5Z');
		expect(plot.path(1, 10)).toBe('');
	});
});
