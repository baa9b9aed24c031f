// The effect panels' small drawings, computed from node data alone: the saturator's tanh transfer, the
// compressor's and noise gate's static curves, the limiter's ceiling scale, the delay's echo taps and the
// reverb's decay envelope, as point lists in each drawing's own units; plus the gate's lamp state. Pure.
import { clamp } from './controls';

const pairs = (points: readonly (readonly [number, number])[], decimals: number): string =>
	points.map(([x, y]) => `${x.toFixed(decimals)},${y.toFixed(decimals)}`).join(' ');

// Saturator: 120 × 60 units, both axes -1.2..1.2 linear.
export const satX = (a: number): number => ((a + 1.2) / 2.4) * 120;
export const satY = (b: number): number => 60 - ((b + 1.2) / 2.4) * 60;

export function saturatorCeiling(thresholdDb: number): number {
	return 10 ** (thresholdDb / 20);
}

/** The saturator's 61-point transfer curve c·tanh(a·k/c), two decimals. */
export function saturatorCurve(thresholdDb: number, driveDb: number): string {
	const c = saturatorCeiling(thresholdDb);
	const k = 10 ** (driveDb / 20);
	return pairs(
		Array.from({ length: 61 }, (_, i) => {
			const a = -1.2 + (2.4 * i) / 60;
			return [satX(a), satY(c * Math.tanh((a * k) / c))] as const;
		}),
		2
	);
}

// Compressor: 130 × 60 units, input -60..0 dB, output -60..12 dB.
export const compX = (level: number): number => ((level + 60) / 60) * 130;
export const compY = (level: number): number => 60 - ((level + 60) / 72) * 60;

export interface CompressorShape {
	thresholdDb: number;
	ratio: number;
	kneeDb: number;
	makeupDb: number;
}

export function compressorTransfer(input: number, { thresholdDb, ratio, kneeDb, makeupDb }: CompressorShape): number {
	const over = input - thresholdDb;
	let reduction = 0;
	if (kneeDb > 0 && over > -kneeDb / 2 && over < kneeDb / 2) reduction = ((1 - 1 / ratio) * (over + kneeDb / 2) ** 2) / (2 * kneeDb);
	else if (over > 0) reduction = over * (1 - 1 / ratio);
	return input - reduction + makeupDb;
}

export function compressorCurve(shape: CompressorShape): string {
	return pairs(
		Array.from({ length: 81 }, (_, i) => {
			const input = -60 + (60 * i) / 80;
			return [compX(input), compY(clamp(compressorTransfer(input, shape), -60, 12))] as const;
		}),
		1
	);
}

// Noise gate: 150 × 70 units, input -80..0 dB, output -80..6 dB.
export const gateX = (level: number): number => ((level + 80) / 80) * 150;
export const gateY = (level: number): number => 70 - ((level + 80) / 86) * 70;

export function gateTransfer(input: number, thresholdDb: number, rangeDb: number): number {
	if (input >= thresholdDb) return input;
	const z = clamp((input - (thresholdDb - 3)) / 3, 0, 1);
	return input + (rangeDb - input) * (1 - z * z);
}

export function gateCurve(thresholdDb: number, rangeDb: number): string {
	return pairs(
		Array.from({ length: 101 }, (_, i) => {
			const input = -80 + (80 * i) / 100;
			return [gateX(input), gateY(clamp(gateTransfer(input, thresholdDb, rangeDb), -80, 6))] as const;
		}),
		1
	);
}

export type GateState = 'open' | 'hold' | 'closed';

export function gateState(grLin: number): GateState {
	const g = clamp(grLin, 0, 1);
	return g > 0.85 ? 'open' : g > 0.15 ? 'hold' : 'closed';
}

// Limiter: 130 × 36 units, -24..+6 dB.
export const limiterX = (db: number): number => ((db + 24) / 30) * 130;
export const limiterMarks = [-18, -12, -6, 0] as const;

// Delay: 208 × 64 px, 2000 ms across 188 px after a 10 px inset.
export const DELAY_SPAN_MS = 2000;
export const delayX = (ms: number): number => (ms / DELAY_SPAN_MS) * 188 + 10;

export interface DelayTap {
	x: number;
	height: number;
	strength: number;
	dry: boolean;
}

export function delayTaps(timeMs: number, feedback: number, mix: number): DelayTap[] {
	const taps: DelayTap[] = [{ x: 10, height: 40, strength: 1, dry: true }];
	if (!(timeMs > 0)) return taps;
	for (let w = mix, t = timeMs; w > 0.03 && t <= DELAY_SPAN_MS; w *= feedback, t += timeMs)
		taps.push({ x: delayX(t), height: Math.max(2, w * 40), strength: w, dry: false });
	return taps;
}

// Reverb: 208 × 44 px, three seconds of envelope.
export const reverbDecayRate = (roomSize: number, damping: number): number => (6 / (0.1 + roomSize * 2.9)) * (1 + damping * 1.5);

export function reverbEnvelope(k: number): [number, number][] {
	const points: [number, number][] = [
		[0, 44],
		[3, 0]
	];
	for (let i = 1; i <= 120; i++) points.push([3 + (i / 120) * 205, 44 - Math.exp(-k * ((i / 120) * 3)) * 44]);
	return points;
}

export const reverbPoints = (points: readonly [number, number][]): string => pairs(points, 1);

/** The stereo-width band around the envelope: upper points left to right, then lower points right to left. */
export function reverbWidthBand(k: number, width: number): string {
	const h = width * 0.18;
	const upper: [number, number][] = [];
	const lower: [number, number][] = [];
	for (let j = 0; j <= 60; j++) {
		const e = Math.exp(-k * ((j / 60) * 3));
		const x = 3 + (j / 60) * 205;
		const y = 44 - e * 44;
		upper.push([x, Math.max(0, y - e * 44 * h)]);
		lower.push([x, Math.min(44, y + e * 44 * h)]);
	}
	return pairs([...upper, ...lower.reverse()], 1);
}

export const reverbReflections = (k: number): { x: number; height: number }[] =>
	[0.04, 0.09, 0.15, 0.22, 0.31].map((r) => ({ x: 3 + r * 205, height: Math.exp(-k * r * 3) * 44 }));
