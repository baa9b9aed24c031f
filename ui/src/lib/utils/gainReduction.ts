// The gain-reduction meter's rules: a gain factor as dB of reduction, the display's instant rise and 18 dB/s
// release per frame, the bar position, the fill colour and the read-out. Pure; read by GainReductionMeter.
import { clamp } from './controls';
import { drawnAlike } from './meterBallistics';

export const GR_FULL_SCALE_DB = 20;
export const GR_RELEASE_DB_PER_S = 18;
export const GR_MAX_STEP_S = 0.1;
export const GR_TICKS_DB = [3, 6, 12, 20] as const;

/** A gain factor (clamped to 0.000001..1) as dB of reduction. */
export const reductionDb = (grLin: number): number => -20 * Math.log10(clamp(grLin, 0.000001, 1));

/** The shown reduction after one frame of `dt` seconds (capped at 0.1). */
export function stepReduction(shown: number, latest: number, dt: number): number {
	if (latest > shown) return latest;
	return Math.max(latest, shown - GR_RELEASE_DB_PER_S * Math.min(Math.max(dt, 0), GR_MAX_STEP_S));
}

/** Whether the shown reduction has been released to the latest one, so further frames would not move it. */
export const reductionAtRest = (shown: number, latest: number): boolean => shown === latest;

export const reductionPercent = (db: number): number => clamp((db / GR_FULL_SCALE_DB) * 100, 0, 100);

export const reductionColor = (db: number): string => (db >= 6 ? '#ef4444' : db >= 3 ? '#eab308' : '#22c55e');

export const reductionText = (db: number): string => (db > 0.2 ? `-${db.toFixed(1)}` : '0');

/** Whether two reductions draw the same bar, colour and read-out, so a frame that changes none of them leaves the page alone. */
export const reductionDrawsAlike = (a: number, b: number): boolean =>
	drawnAlike(reductionPercent(a), reductionPercent(b)) && reductionColor(a) === reductionColor(b) && reductionText(a) === reductionText(b);
