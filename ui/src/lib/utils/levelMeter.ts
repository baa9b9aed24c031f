// The level meter node's display rules, one animation frame at a time: bars and RMS lines rise at once and
// fall at 20 dB/s down to the -60 dB floor, peaks are held 1.5 s and then fall, the highest peak and the clip
// flag latch until a reset. Plus the read-out text and colour. Pure; LevelMeterNode keeps the state.
import { peakDb } from './meterBallistics';

export const LEVEL_FLOOR_DB = -60;
export const LEVEL_FALL_DB_PER_S = 20;
export const LEVEL_HOLD_MS = 1500;
export const LEVEL_MAX_STEP_S = 0.1;

export interface LevelMeterState {
	peaks: number[];
	rms: number[];
	holds: number[];
	holdTimes: number[];
	highest: number[];
	clips: boolean[];
}

export const emptyLevelMeter = (): LevelMeterState => ({ peaks: [], rms: [], holds: [], holdTimes: [], highest: [], clips: [] });

/** A linear value in dB; minus infinity at or below the silence threshold. */
export const linearToDb = (value: number): number => peakDb(value);

export const levelPercent = (db: number): number => (Number.isFinite(db) ? Math.min(100, Math.max(0, ((db + 60) / 60) * 100)) : 0);

/** The bar's height (px); the panel draws its bar and scale this tall. */
export const LEVEL_BAR_PX = 288;

/** Where a level is drawn, in % of the bar: on the whole pixel of the bar nearest to its exact position. The RMS line
 *  and the hold marker are boxes whose edges the web view puts on whole pixels anyway, and a steady tone moves the
 *  bar's top by about a tenth of a pixel from one reading to the next: drawn at the exact position, the panel cost
 *  the web view a rendering pass with every reading (about two thirds of the editor's passes with a running
 *  pipeline) for edges that moved by a fraction of a pixel. A falling bar still moves in every frame. */
export const levelBarPercent = (db: number): number => (Math.round((levelPercent(db) * LEVEL_BAR_PX) / 100) * 100) / LEVEL_BAR_PX;

export const percentToDbText = (percent: number): string => ((percent / 100) * 60 - 60).toFixed(1);

/** A level with one decimal above the floor, else "−∞". */
export const levelText = (db: number): string => (Number.isFinite(db) && db > LEVEL_FLOOR_DB ? db.toFixed(1) : '\u2212\u221e');

export type LevelTone = 'silent' | 'hot' | 'warm' | 'normal';

export function levelTone(db: number): LevelTone {
	if (!Number.isFinite(db) || db <= LEVEL_FLOOR_DB) return 'silent';
	return db >= -1 ? 'hot' : db >= -6 ? 'warm' : 'normal';
}

const fall = (v: number, previous: number, dt: number): number => (v > previous ? v : Math.max(v, LEVEL_FLOOR_DB, previous - LEVEL_FALL_DB_PER_S * dt));

/** The state after one frame at `now` ms, `dt` seconds after the previous one, for the latest linear arrays. */
export function stepLevelMeter(state: LevelMeterState, peaks: readonly number[], rms: readonly number[], now: number, dt: number): LevelMeterState {
	return stepLevelMeterInto(emptyLevelMeter(), state, peaks, rms, now, dt);
}

/**
 * The state after one frame written into `into`'s arrays, which may be `state`'s own (each channel is read before it
 * is written), so that a meter stepping every frame makes no arrays; answers `into`.
 */
export function stepLevelMeterInto(
	into: LevelMeterState,
	state: LevelMeterState,
	peaks: readonly number[],
	rms: readonly number[],
	now: number,
	dt: number
): LevelMeterState {
	const step = Math.min(Math.max(dt, 0), LEVEL_MAX_STEP_S);
	for (let i = 0; i < peaks.length; i++) {
		const peak = peaks[i];
		const m = linearToDb(peak);
		const r = linearToDb(rms[i] ?? 0);
		const h = state.holds[i] ?? -Infinity;
		const since = state.holdTimes[i] ?? 0;
		into.peaks[i] = fall(m, state.peaks[i] ?? -Infinity, step);
		into.rms[i] = fall(r, state.rms[i] ?? -Infinity, step);
		if (m > h) {
			into.holds[i] = m;
			into.holdTimes[i] = now;
		} else {
			into.holds[i] = now - since > LEVEL_HOLD_MS ? Math.max(m, h - LEVEL_FALL_DB_PER_S * step) : h;
			into.holdTimes[i] = since;
		}
		into.highest[i] = Math.max(state.highest[i] ?? -Infinity, m);
		into.clips[i] = (state.clips[i] ?? false) || peak >= 1;
	}
	into.peaks.length = into.rms.length = into.holds.length = into.holdTimes.length = into.highest.length = into.clips.length = peaks.length;
	return into;
}

/** A copy of `state` with arrays of its own (what a meter hands its drawing). */
export const copyLevelMeter = (state: LevelMeterState): LevelMeterState => ({
	peaks: state.peaks.slice(),
	rms: state.rms.slice(),
	holds: state.holds.slice(),
	holdTimes: state.holdTimes.slice(),
	highest: state.highest.slice(),
	clips: state.clips.slice()
});

/** Whether the meter has nothing left to move for these arrays: bars and RMS lines on their readings (or on the
 *  floor they stop at), held peaks on the peak reading or both at or below the floor, where no marker is drawn. So
 *  further frames draw the same until the next reading. */
export function levelMeterAtRest(state: LevelMeterState, peaks: readonly number[], rms: readonly number[]): boolean {
	if (state.peaks.length !== peaks.length) return false;
	for (let i = 0; i < peaks.length; i++) {
		const m = linearToDb(peaks[i]);
		const h = state.holds[i];
		const rest =
			state.peaks[i] === Math.max(m, LEVEL_FLOOR_DB) &&
			state.rms[i] === Math.max(linearToDb(rms[i] ?? 0), LEVEL_FLOOR_DB) &&
			(h === m || (h <= LEVEL_FLOOR_DB && m <= LEVEL_FLOOR_DB));
		if (!rest) return false;
	}
	return true;
}

/** Holds, highest peaks and clip flags cleared; bars and hold times kept. */
export function resetLevelMeter(state: LevelMeterState): LevelMeterState {
	return { ...state, holds: state.holds.map(() => -Infinity), highest: state.highest.map(() => -Infinity), clips: state.clips.map(() => false) };
}

/** Whether two states draw the same: bars, RMS lines and held-peak markers on the same pixels of the bar, read-outs
 *  with their tones and clip cells. */
export function levelDrawsAlike(a: LevelMeterState, b: LevelMeterState): boolean {
	if (a.peaks.length !== b.peaks.length) return false;
	const hold = (db: number) => (Number.isFinite(db) && db > LEVEL_FLOOR_DB ? levelBarPercent(db) : null);
	const reads = (x: number, y: number) => levelText(x) === levelText(y) && levelTone(x) === levelTone(y);
	return a.peaks.every(
		(peak, i) =>
			levelBarPercent(peak) === levelBarPercent(b.peaks[i]) &&
			levelBarPercent(a.rms[i]) === levelBarPercent(b.rms[i]) &&
			hold(a.holds[i]) === hold(b.holds[i]) &&
			reads(peak, b.peaks[i]) &&
			reads(a.highest[i], b.highest[i]) &&
			a.clips[i] === b.clips[i]
	);
}
