// The EQ node's modelled response and drawing: ten octave bands split by fourth-order crossovers at the
// geometric means of neighbouring centres (the weights add up to 1, so all gains at 0 dB are flat), drawn on a
// 325 × 70 log-frequency box; and the band strip's texts and fader positions. Pure; read by EqNode.
import { clamp } from './controls';

export const eqBandCentres = [32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000] as const;
export const eqBandEdges = [45.2548, 89.4427, 176.7767, 353.5534, 707.1068, 1414.2136, 2828.4271, 5656.8542, 11313.7085] as const;
export const EQ_MIN_DB = -18;
export const EQ_MAX_DB = 18;
export const EQ_WIDTH = 325;
export const EQ_HEIGHT = 70;
export const EQ_POINTS = 200;
export const eqGridLevels = [12, 6, 0, -6, -12] as const;
export const eqFaderMarks = [12, 6, -6, -12] as const;

const lowPass = (f: number, e: number) => 1 / (1 + (f / e) ** 4);
const highPass = (f: number, e: number) => (f / e) ** 4 / (1 + (f / e) ** 4);

/** The modelled response in dB at `f` Hz for the ten band gains (a missing gain is 0). */
export function eqResponseDb(gainsDb: readonly number[], f: number): number {
	let sum = 0;
	for (let q = 0; q < 10; q++) {
		let weight = q < 9 ? lowPass(f, eqBandEdges[q]) : 1;
		for (let k = 0; k < q; k++) weight *= highPass(f, eqBandEdges[k]);
		sum += 10 ** ((gainsDb[q] ?? 0) / 20) * weight;
	}
	return 20 * Math.log10(Math.max(sum, 1e-12));
}

const LN_LOW = Math.log(20);
const LN_HIGH = Math.log(20000);

export const eqX = (f: number): number => ((Math.log(f) - LN_LOW) / (LN_HIGH - LN_LOW)) * EQ_WIDTH;
export const eqY = (db: number): number => 35 - (clamp(db, EQ_MIN_DB, EQ_MAX_DB) / EQ_MAX_DB) * 35;

/** The response curve as an SVG path of 200 points, two decimals. */
export function eqCurvePath(gainsDb: readonly number[]): string {
	const parts: string[] = [];
	for (let i = 0; i < EQ_POINTS; i++) {
		const t = i / (EQ_POINTS - 1);
		const f = Math.exp(LN_LOW + t * (LN_HIGH - LN_LOW));
		parts.push(`${i === 0 ? 'M' : 'L'}${(t * EQ_WIDTH).toFixed(2)} ${eqY(eqResponseDb(gainsDb, f)).toFixed(2)}`);
	}
	return parts.join(' ');
}

/** The dot of each band: at its centre, on the curve. */
export function eqBandDots(gainsDb: readonly number[]): { x: number; y: number }[] {
	return eqBandCentres.map((f) => ({ x: eqX(f), y: eqY(eqResponseDb(gainsDb, f)) }));
}

/** The band's value text: one decimal, "+" before a positive gain. */
export const eqGainText = (gain: number): string => (gain > 0 ? '+' : '') + gain.toFixed(1);

/** A centre's label: 32 … 500, then 1k … 16k. */
export const eqBandLabel = (f: number): string => (f < 1000 ? String(f) : `${f / 1000}k`);

/** The fader position of a gain, in % from the top. */
export const eqFaderPos = (gain: number): number => ((EQ_MAX_DB - gain) / (EQ_MAX_DB - EQ_MIN_DB)) * 100;

/** The gain a pointer at `offset` px below the fader's top of `height` px sets, to 0.1 dB. */
export function eqGainAt(offset: number, height: number): number {
	const q = clamp(height > 0 ? offset / height : 0, 0, 1);
	return Math.round((EQ_MAX_DB - q * (EQ_MAX_DB - EQ_MIN_DB)) * 10) / 10;
}

/** The gain after one wheel notch: 1 dB (0.1 with Shift), down for a positive delta; clamped, not rounded. */
export const eqWheelGain = (gain: number, deltaY: number, fine: boolean): number =>
	clamp(gain + (deltaY > 0 ? -1 : 1) * (fine ? 0.1 : 1), EQ_MIN_DB, EQ_MAX_DB);

/** The ten gains with band `band` set to `value` (clamped); a missing element reads 0. */
export function withBand(gainsDb: readonly number[], band: number, value: number): number[] {
	const next = Array.from({ length: 10 }, (_, i) => gainsDb[i] ?? 0);
	next[band] = clamp(value, EQ_MIN_DB, EQ_MAX_DB);
	return next;
}
