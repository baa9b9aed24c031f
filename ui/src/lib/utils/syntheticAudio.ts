// Synthetic stereo audio for the preview page: six sine partials under a slow envelope plus a little noise,
// turned every 40 ms into the scope, meter and loudness events the monitor nodes read.

export const SAMPLE_RATE = 48000;
export const BLOCK_FRAMES = 1024;
export const SPECTRUM_FRAMES = 4096;
export const TICK_MS = 40;

export const SYNTHETIC_PARTIALS: readonly { frequency: number; amplitude: number }[] = [
	{ frequency: 110, amplitude: 0.32 },
	{ frequency: 220, amplitude: 0.18 },
	{ frequency: 440, amplitude: 0.22 },
	{ frequency: 1200, amplitude: 0.12 },
	{ frequency: 3500, amplitude: 0.06 },
	{ frequency: 7800, amplitude: 0.03 }
];

export interface MonitorIds {
	waveform: string;
	spectrum: string;
	levelMeter: string;
	lufsMeter: string;
}

type Emit = (event: string, payload: unknown) => void;

const TWO_PI = 2 * Math.PI;
const noise = (amplitude: number, random: () => number) => (random() * 2 - 1) * amplitude;

export class SyntheticAudio {
	/** Running time of the synthetic audio in seconds. */
	t0 = 0;
	readonly phases = SYNTHETIC_PARTIALS.map(() => 0);

	constructor(private readonly random: () => number = Math.random) {}

	/** `frames` stereo samples from the current phases and time; nothing advances. */
	generate(frames: number): [number[], number[]] {
		const left: number[] = new Array(frames);
		const right: number[] = new Array(frames);
		for (let s = 0; s < frames; s++) {
			const t = this.t0 + s / SAMPLE_RATE;
			const envelope = 0.55 + 0.4 * Math.sin(TWO_PI * 0.12 * t);
			let mono = 0;
			SYNTHETIC_PARTIALS.forEach(({ frequency, amplitude }, i) => {
				mono += amplitude * Math.sin(this.phases[i] + (TWO_PI * frequency * s) / SAMPLE_RATE);
			});
			mono = (mono + noise(0.02, this.random)) * envelope;
			left[s] = mono;
			right[s] = 0.85 * mono + noise(0.03, this.random);
		}
		return [left, right];
	}

	advance(): void {
		SYNTHETIC_PARTIALS.forEach(({ frequency }, i) => {
			this.phases[i] = (this.phases[i] + (TWO_PI * frequency * BLOCK_FRAMES) / SAMPLE_RATE) % TWO_PI;
		});
		this.t0 += BLOCK_FRAMES / SAMPLE_RATE;
	}

	/** One 40 ms tick: a block, then the four events in order. */
	tick(ids: MonitorIds, emit: Emit): void {
		const block = this.generate(BLOCK_FRAMES);
		this.advance();
		const peaks = block.map((channel) => channel.reduce((max, v) => Math.max(max, Math.abs(v)), 0));
		const rms = block.map((channel) => Math.sqrt(channel.reduce((sum, v) => sum + v * v, 0) / channel.length));
		emit('audio://scope', { nodeId: ids.waveform, channels: 2, data: block, sampleRate: SAMPLE_RATE });
		emit('audio://scope', { nodeId: ids.spectrum, channels: 2, data: this.generate(SPECTRUM_FRAMES), sampleRate: SAMPLE_RATE });
		emit('audio://meter', { nodeId: ids.levelMeter, peaks, rms });
		const momentary = -18 + 4 * Math.sin(TWO_PI * 0.08 * this.t0);
		const p = 20 * Math.log10(Math.max(peaks[0], 0.000001));
		emit('audio://lufs', {
			nodeId: ids.lufsMeter,
			momentary,
			shortterm: momentary - 0.8,
			integrated: -17.4,
			tpL: p,
			tpR: p - 1.2,
			lra: 6.3,
			rms: 20 * Math.log10(Math.max(rms[0], 0.000001)),
			noiseFloor: -68,
			samplePeak: p,
			dcOffset: 0.0008,
			correlation: 0.86,
			clips: 0
		});
	}
}

/** Runs the synthetic audio every 40 ms until the returned function is called. */
export function startSyntheticAudio(ids: MonitorIds, emit: Emit): () => void {
	const audio = new SyntheticAudio();
	const timer = setInterval(() => audio.tick(ids, emit), TICK_MS);
	return () => clearInterval(timer);
}
