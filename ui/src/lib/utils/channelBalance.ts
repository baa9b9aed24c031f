// The channel balance panel's read-out and bar: the balance is the right gain less the left in dB. Pure.
import { clamp } from './controls';

export const balanceDb = (leftDb: number, rightDb: number): number => rightDb - leftDb;

/** "Center" within 0.05 dB, else the balance with one decimal and the louder side. */
export function balanceText(d: number): string {
	if (Math.abs(d) < 0.05) return 'Center';
	return d > 0 ? `${d.toFixed(1)} dB R` : `${(-d).toFixed(1)} dB L`;
}

/** The bar's fill from the centre, in % of the whole width, to the right (positive) or the left. */
export function balanceFill(d: number): { side: 'left' | 'right'; percent: number } {
	const b = clamp(d / 48, -1, 1);
	return b >= 0 ? { side: 'right', percent: b * 50 } : { side: 'left', percent: -b * 50 };
}

/** The patch a side's slider makes: the side, and with "Link inverse" the other side negated. */
export function balancePatch(side: 'left' | 'right', value: number, linked: boolean): Record<string, number> {
	const own = side === 'left' ? 'leftGainDb' : 'rightGainDb';
	const other = side === 'left' ? 'rightGainDb' : 'leftGainDb';
	return linked ? { [own]: value, [other]: -value } : { [own]: value };
}
