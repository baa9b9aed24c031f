// The spectrum node's analysis and drawing: a symmetric Hann window, an in-place radix-2 transform (forward,
// unscaled), 80 log-spaced bars from 20 Hz to Nyquist taking the largest bin magnitude of up to 8 channels,
// rise/fall smoothing per payload, and the plot's geometry and frequency grid. The analyser allocates its
// tables once and reuses them for every payload.

export const FFT_SIZE = 4096;
export const BINS = FFT_SIZE / 2;
export const BAR_COUNT = 80;
export const LEVEL_FLOOR = -96;
export const MAX_CHANNELS = 8;
export const LOW_HZ = 20;
export const dbGrid = [0, -12, -24, -36, -48, -60, -72, -84, -96] as const;
export const PLOT = { left: 28, right: 12, top: 9, bottom: 12 } as const;

/** The symmetric Hann window over `size` points. */
export function hannWindow(size: number): Float32Array {
	const window = new Float32Array(size);
	for (let n = 0; n < size; n++) window[n] = 0.5 * (1 - Math.cos((2 * Math.PI * n) / (size - 1)));
	return window;
}

/**
 * The twiddle factors of every butterfly size up to `n`, each size's run starting at 1 and advanced by
 * multiplication with cos(-2π/size) + i sin(-2π/size): the values each group of that size walks through, made
 * once per length. Size `size` keeps its size/2 factors from offset size/2 - 1 (re, im interleaved).
 */
const twiddleTables = new Map<number, Float64Array>();
function twiddles(n: number): Float64Array {
	let table = twiddleTables.get(n);
	if (table) return table;
	table = new Float64Array(2 * n);
	for (let size = 2; size <= n; size <<= 1) {
		const half = size >> 1;
		const stepRe = Math.cos((-2 * Math.PI) / size);
		const stepIm = Math.sin((-2 * Math.PI) / size);
		let wRe = 1;
		let wIm = 0;
		for (let k = 0; k < half; k++) {
			table[2 * (half - 1 + k)] = wRe;
			table[2 * (half - 1 + k) + 1] = wIm;
			const next = wRe * stepRe - wIm * stepIm;
			wIm = wRe * stepIm + wIm * stepRe;
			wRe = next;
		}
	}
	twiddleTables.set(n, table);
	return table;
}

/** In-place iterative radix-2 forward transform of (re, im), unscaled; the length is a power of two. */
export function fft(re: Float32Array | Float64Array, im: Float32Array | Float64Array): void {
	const n = re.length;
	for (let i = 1, j = 0; i < n; i++) {
		let bit = n >> 1;
		for (; j & bit; bit >>= 1) j ^= bit;
		j ^= bit;
		if (i < j) {
			const r = re[i];
			re[i] = re[j];
			re[j] = r;
			const m = im[i];
			im[i] = im[j];
			im[j] = m;
		}
	}
	const table = twiddles(n);
	for (let size = 2; size <= n; size <<= 1) {
		const half = size >> 1;
		for (let k = 0; k < half; k++) {
			const wRe = table[2 * (half - 1 + k)];
			const wIm = table[2 * (half - 1 + k) + 1];
			for (let a = k; a < n; a += size) {
				const b = a + half;
				const tRe = re[b] * wRe - im[b] * wIm;
				const tIm = re[b] * wIm + im[b] * wRe;
				re[b] = re[a] - tRe;
				im[b] = im[a] - tIm;
				re[a] += tRe;
				im[a] += tIm;
			}
		}
	}
}

/** Each bar's bins [first, end) for a sample rate, written into `into` (made here when not given). */
export function barBins(sampleRate: number, into: Int32Array = new Int32Array(BAR_COUNT * 2)): Int32Array {
	const nyquist = sampleRate / 2;
	for (let b = 0; b < BAR_COUNT; b++) {
		const lower = LOW_HZ * (nyquist / LOW_HZ) ** (b / BAR_COUNT);
		const upper = LOW_HZ * (nyquist / LOW_HZ) ** ((b + 1) / BAR_COUNT);
		const first = Math.max(1, Math.floor((lower / nyquist) * BINS));
		into[2 * b] = first;
		into[2 * b + 1] = Math.min(BINS, Math.max(first + 1, Math.ceil((upper / nyquist) * BINS)));
	}
	return into;
}

/** The grid frequencies up to Nyquist, with labels (20, 500, 1k, 20k) and the decades as majors. */
export function frequencyGrid(sampleRate: number): { f: number; label: string; major: boolean }[] {
	const nyquist = sampleRate / 2;
	const grid: { f: number; label: string; major: boolean }[] = [];
	for (let decade = 10; decade <= nyquist; decade *= 10)
		for (const multiplier of [1, 2, 5]) {
			const f = decade * multiplier;
			if (f >= LOW_HZ && f <= nyquist) grid.push({ f, label: f >= 1000 ? `${f / 1000}k` : String(f), major: multiplier === 1 });
		}
	return grid;
}

export interface ScopePayload {
	data: ArrayLike<number>[];
	sampleRate: number;
}

export class SpectrumAnalyser {
	readonly levels = new Float32Array(BAR_COUNT).fill(LEVEL_FLOOR);
	sampleRate = 48000;
	analysed = false;
	/** Counts the analysed payloads, so a frame can tell whether the levels moved since it last drew them. */
	version = 0;
	private readonly window = hannWindow(FFT_SIZE);
	private readonly re = new Float32Array(FFT_SIZE);
	private readonly im = new Float32Array(FFT_SIZE);
	private readonly peaks = new Float32Array(BAR_COUNT);
	private readonly bins: Int32Array = barBins(this.sampleRate);

	/** Folds one scope payload into the shown levels with smoothing `s` (0..1). */
	analyse(payload: ScopePayload, s: number): void {
		const channels = payload.data;
		if (!Array.isArray(channels) || channels.length === 0) return;
		if (payload.sampleRate > 0 && payload.sampleRate !== this.sampleRate) {
			this.sampleRate = payload.sampleRate;
			barBins(this.sampleRate, this.bins);
		}
		const length = Math.min(FFT_SIZE, channels[0]?.length ?? 0);
		this.peaks.fill(0);
		for (let c = 0; c < Math.min(channels.length, MAX_CHANNELS); c++) {
			const samples: ArrayLike<number> | undefined = channels[c];
			const count = samples ? length : 0;
			for (let n = 0; n < FFT_SIZE; n++) {
				this.re[n] = n < count ? (samples![n] ?? 0) * this.window[n] : 0;
				this.im[n] = 0;
			}
			fft(this.re, this.im);
			// The largest squared magnitude of each bar's bins, its square root taken once per bar.
			for (let b = 0; b < BAR_COUNT; b++) {
				let largest = 0;
				for (let k = this.bins[2 * b]; k < this.bins[2 * b + 1]; k++) {
					const power = this.re[k] * this.re[k] + this.im[k] * this.im[k];
					if (power > largest) largest = power;
				}
				const magnitude = Math.sqrt(largest);
				if (magnitude > this.peaks[b]) this.peaks[b] = magnitude;
			}
		}
		const rise = 1 - 0.85 * s;
		const fall = 0.4 - 0.37 * s;
		for (let b = 0; b < BAR_COUNT; b++) {
			const m = this.peaks[b] / BINS;
			const level = m <= 0.0000001 ? LEVEL_FLOOR : Math.max(LEVEL_FLOOR, 20 * Math.log10(m));
			const shown = this.levels[b];
			this.levels[b] = shown + (level - shown) * (level > shown ? rise : fall);
		}
		this.analysed = true;
		this.version++;
	}
}

export const plotWidth = (width: number): number => Math.max(1, width - PLOT.left - PLOT.right);
export const plotBottom = (height: number): number => Math.max(1, height - PLOT.bottom);

export const levelY = (level: number, height: number): number => {
	const bottom = plotBottom(height);
	return bottom - Math.min(1, Math.max(0, (level - LEVEL_FLOOR) / -LEVEL_FLOOR)) * (bottom - PLOT.top);
};

export const frequencyX = (f: number, width: number, sampleRate: number): number =>
	PLOT.left + plotWidth(width) * Math.min(1, Math.max(0, Math.log(f / LOW_HZ) / Math.log(sampleRate / 2 / LOW_HZ)));

/** Each bar's fill, from blue at the lowest bar turning to red at the highest, made once. */
export const BAR_FILLS: readonly string[] = Array.from({ length: BAR_COUNT }, (_, b) => `hsl(${210 - (b / BAR_COUNT) * 210}, 85%, 55%)`);
export const BAR_RADIUS = 1;

/**
 * The bars' rectangles for the shown levels and a plot size, kept in arrays made once and written in place, so that
 * drawing a frame makes no objects. `count` is 0 until the first placing.
 */
export class BarGeometry {
	readonly x = new Float64Array(BAR_COUNT);
	readonly top = new Float64Array(BAR_COUNT);
	readonly height = new Float64Array(BAR_COUNT);
	width = 1;
	count = 0;

	place(levels: ArrayLike<number>, width: number, height: number): void {
		const w = plotWidth(width);
		const bottom = plotBottom(height);
		this.width = Math.max(1, w / BAR_COUNT - 1);
		for (let b = 0; b < BAR_COUNT; b++) {
			const top = levelY(levels[b], height);
			this.x[b] = PLOT.left + (b * w) / BAR_COUNT;
			this.top[b] = top;
			this.height[b] = bottom - top;
		}
		this.count = BAR_COUNT;
	}
}

/**
 * The bar tops last painted, to tell whether the bars of a new reading would paint other pixels: a steady tone moves
 * most bars by a small fraction of a pixel from payload to payload, and repainting for that cost the web view a
 * rendering pass of its own with each of the thirty payloads a second.
 */
export class PaintedBars {
	readonly top = new Float64Array(BAR_COUNT);
	count = 0;

	/** Whether a bar of `bars` stands at least half a backing pixel (`scale` of them per unit) from its painted top. */
	differ(bars: BarGeometry, scale: number): boolean {
		if (bars.count !== this.count) return true;
		const limit = 0.5 / scale;
		for (let b = 0; b < bars.count; b++) if (Math.abs(bars.top[b] - this.top[b]) >= limit) return true;
		return false;
	}

	/** `bars` were painted. */
	take(bars: BarGeometry): void {
		this.top.set(bars.top);
		this.count = bars.count;
	}
}

/** The drawing calls the bars need, as a 2D canvas context has them. */
export type BarPainter = Pick<CanvasRenderingContext2D, 'fillStyle' | 'beginPath' | 'roundRect' | 'fill'>;

/** Fills the placed bars, each in its own colour with rounded corners; bars of no height draw nothing. */
export function paintBars(painter: BarPainter, bars: BarGeometry): void {
	for (let b = 0; b < bars.count; b++) {
		if (bars.height[b] <= 0) continue;
		painter.fillStyle = BAR_FILLS[b];
		painter.beginPath();
		painter.roundRect(bars.x[b], bars.top[b], bars.width, bars.height[b], BAR_RADIUS);
		painter.fill();
	}
}
