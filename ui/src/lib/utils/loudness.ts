// The loudness node's rules: the delivery profiles, the readings an "audio://lufs" event leaves on screen with
// their held maxima, the text and colour of each read-out and the compliance checks. Pure; LoudnessNode keeps
// the state.
import type { LufsEvent } from '$lib/backend/types';

/** A level at or below this is "no measurement". */
export const NO_LEVEL = -120;
export const LUFS_FLOOR = -40;
export const DBFS_FLOOR = -80;

export interface LoudnessProfile {
	id: string;
	label: string;
	note: string;
	target?: number;
	truePeakMax?: number;
	rmsRange?: readonly [number, number];
	noiseFloorMax?: number;
}

export const loudnessProfiles: readonly LoudnessProfile[] = [
	{ id: 'free', label: 'Free', note: 'No target' },
	{ id: 'ebu', label: 'EBU R128', note: '-23 LUFS, -1 dBTP', target: -23, truePeakMax: -1 },
	{ id: 'bs1770', label: 'ITU-R BS.1770', note: '-23 LUFS, -1 dBTP', target: -23, truePeakMax: -1 },
	{ id: 'atsc', label: 'ATSC A/85', note: '-24 LKFS, -2 dBTP', target: -24, truePeakMax: -2 },
	{ id: 'aes', label: 'AES TD1008', note: '-16 LUFS, -1 dBTP', target: -16, truePeakMax: -1 },
	{ id: 'apple', label: 'Apple', note: '-16 LUFS, -1 dBTP', target: -16, truePeakMax: -1 },
	{ id: 'spotify', label: 'Spotify', note: '-14 LUFS, -1 dBTP', target: -14, truePeakMax: -1 },
	{ id: 'acx', label: 'ACX', note: 'RMS -23..-18, peak -3, floor -60', truePeakMax: -3, rmsRange: [-23, -18], noiseFloorMax: -60 }
];

/** The profile a stored id names; no id, or one naming no profile, is "free". */
export const profileFor = (id: unknown): LoudnessProfile => loudnessProfiles.find((profile) => profile.id === id) ?? loudnessProfiles[0];

/** The node data a chosen profile writes. */
export function profileData(id: string | null): { profile: string; target: number | null } {
	const profile = profileFor(id);
	return { profile: profile.id, target: profile.target ?? null };
}

export interface LoudnessReadings {
	momentary: number;
	shortterm: number;
	integrated: number;
	maxMomentary: number;
	maxShortterm: number;
	maxIntegrated: number;
	truePeakMax: number;
	lra: number;
	rms: number;
	noiseFloor: number;
	samplePeak: number;
	dcOffset: number;
	correlation: number;
	clips: number;
}

export const emptyLoudness = (): LoudnessReadings => ({
	momentary: NO_LEVEL,
	shortterm: NO_LEVEL,
	integrated: NO_LEVEL,
	maxMomentary: NO_LEVEL,
	maxShortterm: NO_LEVEL,
	maxIntegrated: NO_LEVEL,
	truePeakMax: NO_LEVEL,
	lra: 0,
	rms: NO_LEVEL,
	noiseFloor: NO_LEVEL,
	samplePeak: NO_LEVEL,
	dcOffset: 0,
	correlation: 1,
	clips: 0
});

// The core sends null for a reading that is not finite: a level then means no measurement.
const level = (value: number | null | undefined): number => (typeof value === 'number' && Number.isFinite(value) ? value : NO_LEVEL);
const orElse = (value: number | null | undefined, fallback: number): number => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

/** The readings after one event of this node. */
export function applyLoudness(state: LoudnessReadings, event: LufsEvent): LoudnessReadings {
	const momentary = level(event.momentary);
	const shortterm = level(event.shortterm);
	const integrated = level(event.integrated);
	return {
		momentary,
		shortterm,
		integrated,
		maxMomentary: Math.max(state.maxMomentary, momentary),
		maxShortterm: Math.max(state.maxShortterm, shortterm),
		maxIntegrated: Math.max(state.maxIntegrated, integrated),
		truePeakMax: Math.max(state.truePeakMax, level(event.tpL), level(event.tpR)),
		lra: level(event.lra),
		rms: level(event.rms),
		noiseFloor: level(event.noiseFloor),
		samplePeak: level(event.samplePeak),
		dcOffset: orElse(event.dcOffset, 0),
		correlation: orElse(event.correlation, 1),
		clips: orElse(event.clips, 0)
	};
}

/** "Reset peaks": the held maxima and the true-peak maximum start again; nothing else changes. */
export const resetLoudnessPeaks = (state: LoudnessReadings): LoudnessReadings => ({
	...state,
	maxMomentary: NO_LEVEL,
	maxShortterm: NO_LEVEL,
	maxIntegrated: NO_LEVEL,
	truePeakMax: NO_LEVEL
});

const MINUS_INFINITY = '\u2212\u221e';
const measured = (value: number): boolean => Number.isFinite(value) && value > NO_LEVEL;

export const levelText = (value: number): string => (measured(value) ? value.toFixed(1) : MINUS_INFINITY);

/** The DC offset arrives linear and reads in dBFS. */
export const dcOffsetText = (value: number): string => (Math.abs(value) < 0.000001 ? MINUS_INFINITY : (20 * Math.log10(Math.abs(value))).toFixed(1));

/** a - b, or an em dash while either is unmeasured. */
export const differenceText = (a: number, b: number): string => (measured(a) && measured(b) ? (a - b).toFixed(1) : '\u2014');

/** The loudness range reads 0.0 before the first event, and a dash while the core has not computed one yet. */
export const rangeText = (value: number): string => (Number.isFinite(value) && value > NO_LEVEL ? value.toFixed(1) : '\u2014');

export function deviationText(integrated: number, target: number | undefined): string {
	if (!measured(integrated) || target === undefined) return '';
	const d = integrated - target;
	return `${d >= 0 ? '+' : ''}${d.toFixed(1)} LU`;
}

export type DeviationTone = 'neutral-400' | 'neutral-900' | 'green-600' | 'amber-500' | 'red-500';

export function deviationTone(integrated: number, target: number | undefined): DeviationTone {
	if (!measured(integrated)) return 'neutral-400';
	if (target === undefined) return 'neutral-900';
	const off = Math.abs(integrated - target);
	return off <= 0.5 ? 'green-600' : off <= 1.5 ? 'amber-500' : 'red-500';
}

/** Where a value stands on a bar whose floor is `floor` (-40 or -80), in percent. */
export function barPercent(value: number, floor: number): number {
	if (!measured(value)) return 0;
	return Math.min(100, Math.max(0, ((value - floor) / -floor) * 100));
}

export const hoverText = (percent: number, floor: number): string => (floor + (percent / 100) * -floor).toFixed(1);

/** The bars' colour ramp, bottom to top in hard steps. */
export const LOUDNESS_RAMP = 'linear-gradient(to top, #22c55e 0%, #22c55e 55%, #eab308 55%, #eab308 80%, #f97316 80%, #f97316 92%, #ef4444 92%, #ef4444 100%)';

export interface ComplianceCheck {
	label: string;
	wanted: string;
	pass: boolean;
}

/** The checks the profile asks for, in the order they are listed. */
export function complianceChecks(profile: LoudnessProfile, readings: LoudnessReadings): ComplianceCheck[] {
	const checks: ComplianceCheck[] = [];
	if (profile.rmsRange) {
		const [lo, hi] = profile.rmsRange;
		checks.push({ label: 'RMS', wanted: `${lo}..${hi}`, pass: lo < readings.rms && readings.rms < hi });
	}
	if (profile.target !== undefined) {
		const target = profile.target;
		checks.push({ label: 'Integrated', wanted: `${target} \u00b11`, pass: measured(readings.integrated) && Math.abs(readings.integrated - target) <= 1 });
	}
	if (profile.truePeakMax !== undefined) {
		const max = profile.truePeakMax;
		checks.push({ label: 'True Peak', wanted: `\u2264 ${max}`, pass: measured(readings.truePeakMax) && readings.truePeakMax <= max });
	}
	if (profile.noiseFloorMax !== undefined) {
		const max = profile.noiseFloorMax;
		checks.push({ label: 'Noise Floor', wanted: `\u2264 ${max}`, pass: measured(readings.noiseFloor) && readings.noiseFloor <= max });
	}
	return checks;
}

/** A check's dot: grey until the RMS is measured, then green or red. */
export const checkTone = (check: ComplianceCheck, readings: LoudnessReadings): 'neutral-400' | 'green-500' | 'red-500' =>
	!measured(readings.rms) ? 'neutral-400' : check.pass ? 'green-500' : 'red-500';

export interface ReadoutTile {
	label: string;
	unit: string;
	value: string;
}

export const readoutTiles = (r: LoudnessReadings): ReadoutTile[] => [
	{ label: 'True Peak', unit: 'dBTP', value: levelText(r.truePeakMax) },
	{ label: 'Loudness Range', unit: 'LU', value: rangeText(r.lra) },
	{ label: 'Peak / Loudness', unit: 'LU', value: differenceText(r.truePeakMax, r.integrated) },
	{ label: 'Dynamic Range', unit: 'LU', value: differenceText(r.truePeakMax, r.shortterm) },
	{ label: 'Sample Peak', unit: 'dBFS', value: levelText(r.samplePeak) },
	{ label: 'DC Offset', unit: 'dBFS', value: dcOffsetText(r.dcOffset) },
	{ label: 'Correlation', unit: '', value: r.correlation.toFixed(2) },
	{ label: 'Clipped', unit: 'smp', value: Math.round(r.clips).toFixed(0) }
];
