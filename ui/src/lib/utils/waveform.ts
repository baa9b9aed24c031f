// The waveform node's plot model: min/max envelopes per lane and plot column, pushed one scope payload (one block)
// at a time, a ring of the last 300 blocks to rebuild from after a zoom or width change, and the lane paths.
// Pure apart from its own arrays; WaveformNode owns one per node and draws what it gives.

export const BLOCK_SAMPLES = 1024;
export const MIN_SEGS = 1;
export const MAX_SEGS = 16;
export const DEFAULT_SEGS = 4;
export const HISTORY_BLOCKS = 300;
/** The amplitude scale's column left of the plot. */
export const LEFT_MARGIN = 30;
export const INITIAL_PLOT = { width: 240, height: 105 } as const;
export const PREVIEW_SIZE = { width: 320, height: 160 } as const;
export const RESIZE_LIMITS = { minWidth: 160, maxWidth: 1200, minHeight: 80, maxHeight: 1200 } as const;

/** A stored segment count, whole and within 1..16; anything else is the default. */
export function segsFrom(value: unknown): number {
	if (typeof value !== 'number' || !Number.isFinite(value)) return DEFAULT_SEGS;
	return Math.min(MAX_SEGS, Math.max(MIN_SEGS, Math.round(value)));
}

export const zoomSegs = (segs: number, delta: number): number => Math.min(MAX_SEGS, Math.max(MIN_SEGS, segs + delta));

export const plotColumns = (width: number): number => Math.max(1, width - LEFT_MARGIN);

/** Pixels for an amplitude of 1.0 in a lane `laneHeight` high. */
export const amplitudeScale = (laneHeight: number): number => Math.max(4, laneHeight / 2 - Math.min(10, laneHeight / 4));

/** The upper and lower envelope of segment `k` of a block cut into `segs` segments; both hold the zero line. */
export function segmentEnvelope(samples: ArrayLike<number>, k: number, segs: number): [number, number] {
	const length = Math.floor(BLOCK_SAMPLES / segs);
	const end = Math.min(k * length + length, BLOCK_SAMPLES, samples.length);
	let upper = 0;
	let lower = 0;
	for (let i = k * length; i < end; i++) {
		const s = samples[i];
		if (s > upper) upper = s;
		if (s < lower) lower = s;
	}
	return [Math.min(upper, 1), Math.max(lower, -1)];
}

export class WaveformPlot {
	lanes = 1;
	columns = plotColumns(INITIAL_PLOT.width);
	upper: Float32Array[] = [];
	lower: Float32Array[] = [];
	private ring: ArrayLike<number>[][] = [];
	private start = 0;
	count = 0;

	/** Fresh zero-filled arrays unless every lane already has a pair of the current width. */
	private ensureColumns(): void {
		const fits = this.upper.length === this.lanes && this.lower.length === this.lanes && this.upper.every((a, i) => a.length === this.columns && this.lower[i].length === this.columns);
		if (fits) return;
		this.upper = Array.from({ length: this.lanes }, () => new Float32Array(this.columns));
		this.lower = Array.from({ length: this.lanes }, () => new Float32Array(this.columns));
	}

	private write(block: ArrayLike<number>[], k: number, segs: number, column: number): void {
		for (let lane = 0; lane < this.lanes; lane++) {
			const [up, low] = segmentEnvelope(block[lane] ?? [], k, segs);
			this.upper[lane][column] = up;
			this.lower[lane][column] = low;
		}
	}

	/** One payload's `data`: a block per call, one array per channel. */
	push(block: ArrayLike<number>[], segs: number): void {
		if (block.length !== this.lanes) {
			this.lanes = block.length;
			this.start = 0;
			this.count = 0;
			this.ring = [];
		}
		this.ensureColumns();
		if (this.count < HISTORY_BLOCKS) {
			this.ring[(this.start + this.count) % HISTORY_BLOCKS] = block;
			this.count++;
		} else {
			this.ring[this.start] = block;
			this.start = (this.start + 1) % HISTORY_BLOCKS;
		}
		const shift = Math.min(segs, this.columns);
		for (let lane = 0; lane < this.lanes; lane++) {
			this.upper[lane].copyWithin(0, shift);
			this.lower[lane].copyWithin(0, shift);
		}
		for (let k = 0; k < segs; k++) {
			const column = this.columns - segs + k;
			if (column >= 0) this.write(block, k, segs, column);
		}
	}

	/** Redraws the columns from the newest block leftwards, after a zoom or a width change. */
	rebuild(segs: number, columns = this.columns): void {
		this.columns = columns;
		this.ensureColumns();
		for (let lane = 0; lane < this.lanes; lane++) {
			this.upper[lane].fill(0);
			this.lower[lane].fill(0);
		}
		let column = this.columns - 1;
		for (let b = this.count - 1; b >= 0 && column >= 0; b--) {
			const block = this.ring[(this.start + b) % HISTORY_BLOCKS];
			for (let k = segs - 1; k >= 0 && column >= 0; k--, column--) this.write(block, k, segs, column);
		}
	}

	/** The filled envelope of one lane as an SVG path, `scale` pixels for 1.0, y with one decimal. */
	path(lane: number, scale: number): string {
		const upper = this.upper[lane];
		const lower = this.lower[lane];
		if (!upper || !lower) return '';
		const y = (v: number) => (-v * scale).toFixed(1);
		const parts = [`M0 ${y(upper[0])}`];
		for (let x = 1; x < this.columns; x++) parts.push(`L${x} ${y(upper[x])}`);
		for (let x = this.columns - 1; x >= 0; x--) parts.push(`L${x} ${y(lower[x])}`);
		parts.push('Z');
		return parts.join('');
	}
}
