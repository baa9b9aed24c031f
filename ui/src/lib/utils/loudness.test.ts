// The loudness node's rules: profiles and the data they write, read-out texts, deviation colours, bar
// percents, held maxima and reset, and the compliance checks at their bounds.
import { describe, expect, it } from 'vitest';
import type { LufsEvent } from '$lib/backend/types';
import {
	DBFS_FLOOR,
	LUFS_FLOOR,
	applyLoudness,
	barPercent,
	checkTone,
	complianceChecks,
	dcOffsetText,
	deviationText,
	deviationTone,
	differenceText,
	emptyLoudness,
	hoverText,
	loudnessProfiles,
	profileData,
	profileFor,
	readoutTiles,
	resetLoudnessPeaks
} from './loudness';

const event = (fields: Partial<LufsEvent>): LufsEvent => ({
	nodeId: 'l',
	momentary: -20,
	shortterm: -21,
	integrated: -22,
	tpL: -3,
	tpR: -4,
	lra: 5,
	rms: -20,
	noiseFloor: -70,
	samplePeak: -3.5,
	dcOffset: 0,
	correlation: 0.9,
	clips: 0,
	...fields
});

describe('loudness profiles', () => {
	it('lists the eight profiles in picker order', () => {
		expect(loudnessProfiles.map((p) => p.id)).toEqual(['free', 'ebu', 'bs1770', 'atsc', 'aes', 'apple', 'spotify', 'acx']);
	});

	it.each([
		[undefined, 'free', null],
		['nonsense', 'free', null],
		['ebu', 'ebu', -23],
		['atsc', 'atsc', -24],
		['spotify', 'spotify', -14],
		['acx', 'acx', null]
	])('stored %s reads as %s and writes target %s', (id, profile, target) => {
		expect(profileFor(id).id).toBe(profile);
		expect(profileData((id as string) ?? null)).toEqual({ profile, target });
	});

	it.each([
		['free', []],
		['ebu', [['Integrated', '-23 \u00b11'], ['True Peak', '\u2264 -1']]],
		['atsc', [['Integrated', '-24 \u00b11'], ['True Peak', '\u2264 -2']]],
		['acx', [['RMS', '-23..-18'], ['True Peak', '\u2264 -3'], ['Noise Floor', '\u2264 -60']]]
	])('%s checks %j', (id, wanted) => {
		expect(complianceChecks(profileFor(id), emptyLoudness()).map((c) => [c.label, c.wanted])).toEqual(wanted);
	});
});

describe('loudness checks', () => {
	const acx = profileFor('acx');
	const ebu = profileFor('ebu');
	const pass = (profile: typeof acx, label: string, fields: Partial<ReturnType<typeof emptyLoudness>>) =>
		complianceChecks(profile, { ...emptyLoudness(), ...fields }).find((c) => c.label === label)!.pass;

	it.each([
		['RMS', acx, { rms: -23 }, false],
		['RMS', acx, { rms: -18 }, false],
		['RMS', acx, { rms: -20 }, true],
		['Noise Floor', acx, { noiseFloor: -60 }, true],
		['Noise Floor', acx, { noiseFloor: -59.9 }, false],
		['Noise Floor', acx, { noiseFloor: -120 }, false],
		['Integrated', ebu, { integrated: -24 }, true],
		['Integrated', ebu, { integrated: -22 }, true],
		['Integrated', ebu, { integrated: -24.1 }, false],
		['Integrated', ebu, { integrated: -120 }, false],
		['True Peak', ebu, { truePeakMax: -1 }, true],
		['True Peak', ebu, { truePeakMax: -0.9 }, false],
		['True Peak', ebu, { truePeakMax: -120 }, false]
	])('%s with %j passes: %s', (label, profile, fields, expected) => expect(pass(profile, label, fields)).toBe(expected));

	it('shows grey dots until the RMS is measured, then green or red', () => {
		const idle = { ...emptyLoudness(), integrated: -23 };
		const [integrated] = complianceChecks(ebu, idle);
		expect(checkTone(integrated, idle)).toBe('neutral-400');
		const running = { ...idle, rms: -25 };
		const [ok, peak] = complianceChecks(ebu, running);
		expect([checkTone(ok, running), checkTone(peak, running)]).toEqual(['green-500', 'red-500']);
	});
});

describe('loudness read-outs', () => {
	it.each([
		[-22.6, -23, '+0.4 LU', 'green-600'],
		[-23, -23, '+0.0 LU', 'green-600'],
		[-23.5, -23, '-0.5 LU', 'green-600'],
		[-24.5, -23, '-1.5 LU', 'amber-500'],
		[-25, -23, '-2.0 LU', 'red-500'],
		[-20, undefined, '', 'neutral-900'],
		[-120, -23, '', 'neutral-400']
	])('integrated %d against %s reads "%s" in %s', (integrated, target, text, tone) => {
		expect(deviationText(integrated, target)).toBe(text);
		expect(deviationTone(integrated, target)).toBe(tone);
	});

	it.each([
		[0.001, '-60.0'],
		[-0.001, '-60.0'],
		[0.0000009, '\u2212\u221e'],
		[0, '\u2212\u221e']
	])('DC offset %d reads %s', (dc, text) => expect(dcOffsetText(dc)).toBe(text));

	it.each([
		[-1, -23, '22.0'],
		[-120, -23, '\u2014'],
		[-1, -120, '\u2014']
	])('difference %d - %d reads %s', (a, b, text) => expect(differenceText(a, b)).toBe(text));

	it.each([
		[-23, LUFS_FLOOR, 42.5],
		[-40, LUFS_FLOOR, 0],
		[3, LUFS_FLOOR, 100],
		[-120, LUFS_FLOOR, 0],
		[NaN, LUFS_FLOOR, 0],
		[-18, DBFS_FLOOR, 77.5],
		[-100, DBFS_FLOOR, 0]
	])('%d on a bar with floor %d stands at %d %%', (value, floor, percent) => expect(barPercent(value, floor)).toBeCloseTo(percent, 9));

	it.each([
		[50, LUFS_FLOOR, '-20.0'],
		[0, DBFS_FLOOR, '-80.0'],
		[100, DBFS_FLOOR, '0.0']
	])('hovering at %d %% of floor %d reads %s', (p, floor, text) => expect(hoverText(p, floor)).toBe(text));

	it('reads the idle tiles before any event', () => {
		expect(readoutTiles(emptyLoudness()).map((t) => t.value)).toEqual(['\u2212\u221e', '0.0', '\u2014', '\u2014', '\u2212\u221e', '\u2212\u221e', '1.00', '0']);
	});
});

describe('loudness readings', () => {
	it('holds the maxima and the higher true peak, and a reset clears only those', () => {
		let r = applyLoudness(emptyLoudness(), event({ momentary: -10, tpL: -2, tpR: -1.5 }));
		r = applyLoudness(r, event({ momentary: -30, shortterm: -25, tpL: -6, tpR: -7, lra: 4.2, dcOffset: 0.001, clips: 3 }));
		expect([r.momentary, r.maxMomentary, r.maxShortterm, r.truePeakMax]).toEqual([-30, -10, -21, -1.5]);
		expect(readoutTiles(r).map((t) => t.value)).toEqual(['-1.5', '4.2', '20.5', '23.5', '-3.5', '-60.0', '0.90', '3']);

		const reset = resetLoudnessPeaks(r);
		expect([reset.maxMomentary, reset.maxShortterm, reset.maxIntegrated, reset.truePeakMax]).toEqual([-120, -120, -120, -120]);
		expect({ ...reset, maxMomentary: 0, maxShortterm: 0, maxIntegrated: 0, truePeakMax: 0 }).toEqual({ ...r, maxMomentary: 0, maxShortterm: 0, maxIntegrated: 0, truePeakMax: 0 });
		expect(applyLoudness(reset, event({ tpL: -9, tpR: -8 })).truePeakMax).toBe(-8);
	});

	it('takes a null reading as no measurement', () => {
		const r = applyLoudness(emptyLoudness(), event({ integrated: null, lra: null, tpL: null, tpR: null, dcOffset: null, correlation: null }));
		expect([r.integrated, r.truePeakMax, r.dcOffset, r.correlation]).toEqual([-120, -120, 0, 1]);
		expect(readoutTiles(r).find((t) => t.label === 'Loudness Range')!.value).toBe('\u2014');
	});
});
