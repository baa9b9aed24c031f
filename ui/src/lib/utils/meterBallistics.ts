// The live level meter's ballistics, one display frame at a time: levels jump up and fall at 30 dB/s; held
// peaks stay 1.5 s and then fall at 20 dB/s. Pure; the meter component keeps the state and the frame loop.

export const METER_FLOOR_DB = -60;
export const LEVEL_FALL_DB_PER_S = 30;
export const PEAK_HOLD_S = 1.5;
export const PEAK_FALL_DB_PER_S = 20;
export const MAX_FRAME_STEP_S = 0.1;
export const SILENCE = 0.000001;

export interface MeterState {
	levels: number[];
	holds: number[];
	timers: number[];
}

export const emptyMeter = (): MeterState => ({ levels: [], holds: [], timers: [] });

/** A linear peak in dB plus the offset; minus infinity at or below the silence threshold. */
export function peakDb(peak: number, offsetDb = 0): number {
	return peak <= SILENCE ? -Infinity : 20 * Math.log10(peak) + offsetDb;
}

/** The next frame's state for the latest peak list; `dt` in seconds (capped at 0.1). */
export function stepMeter(state: MeterState, peaks: readonly number[], dt: number, offsetDb = 0): MeterState {
	return stepMeterInto(emptyMeter(), state, peaks, dt, offsetDb);
}

/**
 * The next frame's state written into `into`'s arrays, which may be `state`'s own (each channel is read before it is
 * written), so that a meter stepping every frame makes no arrays; answers `into`.
 */
export function stepMeterInto(into: MeterState, state: MeterState, peaks: readonly number[], dt: number, offsetDb = 0): MeterState {
	const step = Math.min(Math.max(dt, 0), MAX_FRAME_STEP_S);
	for (let i = 0; i < peaks.length; i++) {
		const m = peakDb(peaks[i], offsetDb);
		const level = state.levels[i] ?? -Infinity;
		const hold = state.holds[i] ?? -Infinity;
		const timer = (state.timers[i] ?? 0) + step;
		into.levels[i] = m > level ? m : Math.max(m, level - LEVEL_FALL_DB_PER_S * step);
		if (m >= hold) {
			into.holds[i] = m;
			into.timers[i] = 0;
		} else {
			into.holds[i] = timer > PEAK_HOLD_S ? Math.max(m, hold - PEAK_FALL_DB_PER_S * step) : hold;
			into.timers[i] = timer;
		}
	}
	into.levels.length = into.holds.length = into.timers.length = peaks.length;
	return into;
}

/** A copy of `state` with arrays of its own (what a meter hands its drawing). */
export const copyMeter = (state: MeterState): MeterState => ({ levels: state.levels.slice(), holds: state.holds.slice(), timers: state.timers.slice() });

/** Whether a drawn level has settled on its target: equal to it, or both at or below the floor, where the bar and
 *  the hold line draw nothing whatever they do. */
const settled = (shown: number, target: number): boolean => shown === target || (shown <= METER_FLOOR_DB && target <= METER_FLOOR_DB);

/** Whether the meter has nothing left to move for these peaks: every level and held peak settled on its channel's
 *  reading, so further frames would draw the same until the next reading. */
export function meterAtRest(state: MeterState, peaks: readonly number[], offsetDb = 0): boolean {
	if (state.levels.length !== peaks.length) return false;
	for (let i = 0; i < peaks.length; i++) {
		const m = peakDb(peaks[i], offsetDb);
		if (!settled(state.levels[i], m) || !settled(state.holds[i], m)) return false;
	}
	return true;
}

/** A level's position on the scale in % (-60 dB is 0, 0 dB is 100); not finite is 0. */
export function meterPercent(db: number): number {
	if (!Number.isFinite(db)) return 0;
	return Math.min(100, Math.max(0, ((db - METER_FLOOR_DB) / -METER_FLOOR_DB) * 100));
}

/** How far (in % of a bar) a drawn position may lag its exact value: a hundredth of a percent, under a thirtieth of
 *  a pixel on the tallest bar. A steady signal's readings wobble by about a thousandth of a percent from block to
 *  block; redrawing for that repainted the panel with every reading and changed no pixel. */
export const DRAWN_PERCENT_STEP = 0.01;

/** Whether two bar positions (in %) draw alike. */
export const drawnAlike = (a: number, b: number): boolean => Math.abs(a - b) < DRAWN_PERCENT_STEP;

/** Whether two states draw the same bars and held-peak lines, so a frame that changes neither leaves the page alone. */
export function drawsAlike(a: MeterState, b: MeterState): boolean {
	if (a.levels.length !== b.levels.length) return false;
	for (let i = 0; i < a.levels.length; i++)
		if (!drawnAlike(meterPercent(a.levels[i]), meterPercent(b.levels[i])) || !drawnAlike(meterPercent(a.holds[i]), meterPercent(b.holds[i]))) return false;
	return true;
}
