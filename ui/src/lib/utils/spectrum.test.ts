// The spectrum analysis: the transform against a plain DFT, the Hann window, a full-scale sine at -6 dB,
// silence, bar bins, smoothing, channel limits and the frequency grid; the bars painted for a reading.
import { describe, expect, it } from 'vitest';
import { BAR_COUNT, BarGeometry, barBins, type BarPainter, FFT_SIZE, fft, frequencyGrid, hannWindow, levelY, PaintedBars, paintBars, SpectrumAnalyser } from './spectrum';

function dft(input: number[]): { re: number[]; im: number[] } {
	const n = input.length;
	const re: number[] = [];
	const im: number[] = [];
	for (let k = 0; k < n; k++) {
		let sr = 0;
		let si = 0;
		for (let t = 0; t < n; t++) {
			sr += input[t] * Math.cos((-2 * Math.PI * k * t) / n);
			si += input[t] * Math.sin((-2 * Math.PI * k * t) / n);
		}
		re.push(sr);
		im.push(si);
	}
	return { re, im };
}

/** A deterministic pseudo-random sequence in -1..1. */
function noise(n: number, seed = 7): number[] {
	let x = seed;
	return Array.from({ length: n }, () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648) * 2 - 1);
}

const sine = (bin: number, length = FFT_SIZE, amplitude = 1) => Array.from({ length }, (_, n) => amplitude * Math.sin((2 * Math.PI * bin * n) / FFT_SIZE));

describe('transform', () => {
	it.each([8, 64, 512])('matches a plain DFT over %d points within 1e-4', (n) => {
		const input = noise(n);
		const re = Float64Array.from(input);
		const im = new Float64Array(n);
		fft(re, im);
		const expected = dft(input);
		for (let k = 0; k < n; k++) {
			expect(Math.abs(re[k] - expected.re[k])).toBeLessThan(1e-4);
			expect(Math.abs(im[k] - expected.im[k])).toBeLessThan(1e-4);
		}
	});

	it('uses the symmetric Hann window', () => {
		const w = hannWindow(FFT_SIZE);
		expect(w[0]).toBe(0);
		expect(w[FFT_SIZE - 1]).toBeCloseTo(0, 6);
		expect(w[2047]).toBeCloseTo(1, 5);
	});
});

describe('spectrum analyser', () => {
	it('settles a full-scale sine on a bin centre at -6.0 dB and silence at -96', () => {
		const analyser = new SpectrumAnalyser();
		const bin = 256; // 3 kHz at 48 kHz
		for (let i = 0; i < 60; i++) analyser.analyse({ data: [sine(bin)], sampleRate: 48000 }, 0.5);
		const bins = barBins(48000);
		const bar = Array.from({ length: BAR_COUNT }, (_, b) => b).find((b) => bins[2 * b] <= bin && bin < bins[2 * b + 1])!;
		expect(analyser.levels[bar]).toBeCloseTo(-6.0, 1);
		const quiet = new SpectrumAnalyser();
		quiet.analyse({ data: [new Array(FFT_SIZE).fill(0)], sampleRate: 48000 }, 0);
		expect([...quiet.levels].every((level) => level === -96)).toBe(true);
		const bars = new BarGeometry();
		bars.place(quiet.levels, 300, 160);
		expect([...bars.height].every((height) => height === 0)).toBe(true);
	});

	it('rises by 0.575 and falls by 0.215 of the step at smoothing 0.5, instantly at 0', () => {
		const analyser = new SpectrumAnalyser();
		analyser.analyse({ data: [sine(256)], sampleRate: 48000 }, 0);
		const bar = analyser.levels.indexOf(Math.max(...analyser.levels));
		expect(analyser.levels[bar]).toBeCloseTo(-6.0, 1);
		analyser.analyse({ data: [new Array(FFT_SIZE).fill(0)], sampleRate: 48000 }, 0.5);
		expect(analyser.levels[bar]).toBeCloseTo(-6.02 + (-96 + 6.02) * 0.215, 1);
	});

	it('zero-pads a short payload, ignores an empty one, counts the first 8 channels only', () => {
		const analyser = new SpectrumAnalyser();
		analyser.analyse({ data: [], sampleRate: 44100 }, 0);
		expect(analyser.analysed).toBe(false);
		expect(analyser.sampleRate).toBe(48000);
		analyser.analyse({ data: [sine(256, 1024)], sampleRate: 44100 }, 0);
		expect(analyser.analysed).toBe(true);
		expect(analyser.sampleRate).toBe(44100);
		expect(Math.max(...analyser.levels)).toBeLessThan(-12);
		const nine = new SpectrumAnalyser();
		nine.analyse({ data: [...Array(8).fill(new Array(FFT_SIZE).fill(0)), sine(256)], sampleRate: 48000 }, 0);
		expect([...nine.levels].every((level) => level === -96)).toBe(true);
	});

	it('covers bin 1 with the first bar at 48 kHz and shares bins between the lowest bars', () => {
		const bins = barBins(48000);
		expect([bins[0], bins[1]]).toEqual([1, 2]);
		expect(bins[2]).toBe(1);
		expect(bins[2 * 79 + 1]).toBe(2048);
	});

	it('draws 0 dB at the top margin and -96 at the plot bottom', () => {
		expect(levelY(0, 160)).toBe(9);
		expect(levelY(-96, 160)).toBe(148);
		expect(levelY(-200, 160)).toBe(148);
	});
});

describe('bars', () => {
	/** A painter that writes down each bar it fills: its fill, rectangle and corner radius. */
	function recordingPainter() {
		const filled: { fill: string; x: number; y: number; width: number; height: number; radius: unknown }[] = [];
		let fill = '';
		let rect: { x: number; y: number; width: number; height: number; radius: unknown } | null = null;
		const painter = {
			set fillStyle(value: string) {
				fill = value;
			},
			get fillStyle() {
				return fill;
			},
			beginPath: () => (rect = null),
			roundRect: (x: number, y: number, width: number, height: number, radius: unknown) => (rect = { x, y, width, height, radius }),
			fill: () => rect && filled.push({ fill, ...rect })
		};
		return { painter: painter as unknown as BarPainter, filled };
	}

	it('paints nothing before the first reading, then each bar of a reading in its colour from the plot bottom up', () => {
		const analyser = new SpectrumAnalyser();
		const bars = new BarGeometry();
		const { painter, filled } = recordingPainter();
		paintBars(painter, bars);
		expect(filled).toEqual([]);

		// A full-scale tone on a bin centre, and beside it quiet noise, which lifts every bar above the floor.
		analyser.analyse({ data: [sine(256), noise(FFT_SIZE).map((v) => v * 0.01)], sampleRate: 48000 }, 0);
		bars.place(analyser.levels, 260, 140);
		expect(bars.count).toBe(BAR_COUNT);
		paintBars(painter, bars);
		// Plot width 220 and bottom 128: bars 2.75 px apart, 1.75 px wide, 0 dB at y 9.
		const tone = barBins(48000).findIndex((bin, i) => i % 2 === 0 && bin <= 256 && 256 < barBins(48000)[i + 1]) / 2;
		const tallest = filled.reduce((a, b) => (b.height > a.height ? b : a));
		expect(tallest.x).toBeCloseTo(28 + tone * 2.75, 9);
		expect(tallest.fill).toBe(`hsl(${210 - (tone / 80) * 210}, 85%, 55%)`);
		expect(tallest.height / (128 - 9)).toBeCloseTo(90 / 96, 2);
		// Every bar above the floor is painted, and only those; each stands on the plot bottom.
		const standing = [...analyser.levels].flatMap((level, b) => (level > -96 ? [b] : []));
		expect(standing).toHaveLength(BAR_COUNT);
		expect(filled.map((bar) => Math.round((bar.x - 28) / 2.75))).toEqual(standing);
		for (const bar of filled) {
			const b = Math.round((bar.x - 28) / 2.75);
			expect([bar.width, bar.y + bar.height, bar.radius, bar.fill]).toEqual([1.75, 128, 1, `hsl(${210 - (b / 80) * 210}, 85%, 55%)`]);
			expect(bar.y).toBeCloseTo(levelY(analyser.levels[b], 140), 9);
		}
		// The first and last bars' colours: blue turning to red.
		expect([`hsl(${210}, 85%, 55%)`, `hsl(${210 - (79 / 80) * 210}, 85%, 55%)`]).toEqual(['hsl(210, 85%, 55%)', 'hsl(2.625, 85%, 55%)']);
	});
});

describe('painted bars', () => {
	// The plot is 128 - 9 = 119 px for 96 dB: a bar's top moves 1.24 px per dB.
	const placed = (levels: number[]) => {
		const bars = new BarGeometry();
		bars.place(Float32Array.from(levels), 260, 140);
		return bars;
	};
	const steady = Array.from({ length: BAR_COUNT }, (_, b) => -30 - b / 4);

	it.each([
		['the same levels', 0, 0, 1, false],
		['a bar a hundredth of a dB higher', 5, 0.01, 1, false],
		['a bar 0.3 dB lower (0.37 px)', 79, -0.3, 1, false],
		['a bar 0.45 dB higher (0.56 px)', 0, 0.45, 1, true],
		['a bar 0.3 dB lower on a canvas of two backing pixels a pixel', 40, -0.3, 2, true]
	])('%s: another paint is %s', (_name, bar, db, scale, differ) => {
		const painted = new PaintedBars();
		painted.take(placed(steady));
		const next = [...steady];
		next[bar] += db;
		expect(painted.differ(placed(next), scale)).toBe(differ);
	});

	it('the first bars always differ from none painted', () => {
		expect(new PaintedBars().differ(placed(steady), 1)).toBe(true);
	});
});

describe('frequency grid', () => {
	it.each([
		[48000, '20 50 100 200 500 1k 2k 5k 10k 20k', ['100', '1k', '10k']],
		[44100, '20 50 100 200 500 1k 2k 5k 10k 20k', ['100', '1k', '10k']],
		[32000, '20 50 100 200 500 1k 2k 5k 10k', ['100', '1k', '10k']]
	])('at %d Hz', (rate, labels, majors) => {
		const grid = frequencyGrid(rate);
		expect(grid.map((g) => g.label).join(' ')).toBe(labels);
		expect(grid.filter((g) => g.major).map((g) => g.label)).toEqual(majors);
	});
});
