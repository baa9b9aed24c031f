// The effect sliders against the engine's parameter table: every number parameter has a slider, no slider
// offers a value the engine would not keep, the defaults sit inside the sliders, and the read-outs.
import { describe, expect, it } from 'vitest';
import { kindDefaults } from './nodeDataDefaults';
import { nodeParams, type NodeParam } from './nodeParams';
import { controlValue, effectControls, readOuts, sentLive, type EffectKind } from './effectControls';

const kinds = Object.keys(nodeParams) as EffectKind[];

describe('effect controls', () => {
	it.each(kinds)('%s has one slider per engine parameter, inside the engine range', (kind) => {
		const params = nodeParams[kind] as readonly NodeParam[];
		const controls = effectControls[kind];
		expect(controls.map((c) => c.key).sort()).toEqual(params.map((p) => p.key).sort());
		for (const param of params) {
			const control = controls.find((c) => c.key === param.key)!;
			expect(control.min, `${kind}.${param.key}`).toBeLessThan(control.max);
			if (param.min !== null) expect(control.min).toBeGreaterThanOrEqual(param.min);
			if (param.max !== null) expect(control.max).toBeLessThanOrEqual(param.max);
			expect(control.live).toBe(param.live);
			const initial = controlValue(kindDefaults(kind) ?? {}, control);
			expect(initial, `${kind}.${param.key} default`).toBeGreaterThanOrEqual(control.min);
			expect(initial).toBeLessThanOrEqual(control.max);
			expect(control.reset).toBeGreaterThanOrEqual(control.min);
			expect(control.reset).toBeLessThanOrEqual(control.max);
			for (const tick of control.ticks) expect(tick).toBeGreaterThanOrEqual(control.min);
		}
	});

	it.each([
		['compressor', 'attackMs', 0.1, 100],
		['compressor', 'ratio', 1, 20],
		['noiseGate', 'rangeDb', -80, 0],
		['deEsser', 'frequency', 2000, 16000],
		['declick', 'maxWidthMs', 0.3, 5],
		['delay', 'feedback', 0, 0.95],
		['noiseSuppressor', 'attenuationLimitDb', 0, 100]
	] as const)('%s.%s runs from %d to %d', (kind, key, min, max) => {
		expect(effectControls[kind].find((c) => c.key === key)).toMatchObject({ min, max });
	});

	it.each([
		['percent', 0.35, '35%'],
		['ratio', 3, '3.0:1'],
		['kilohertz', 6500, '6.5 kHz'],
		['kilohertz', 999.6, '1000 Hz'],
		['attenuation', 100, 'full'],
		['attenuation', 99.6, '100 dB'],
		['postFilter', 0, 'off'],
		['postFilter', 0.02, '0.020'],
		['roundedDb', -9.6, '-10 dB']
	] as const)('%s reads %d as %s', (format, value, text) => {
		expect(readOuts[format](value)).toBe(text);
	});

	it('reads the five optional fields through their fallbacks and the rest as missing', () => {
		const ns = effectControls.noiseSuppressor;
		expect(ns.map((c) => controlValue({ attenuationLimitDb: 50 }, c))).toEqual([50, 0, -10, 30, 20]);
		expect(controlValue({}, effectControls.declick[1])).toBe(2);
		expect(controlValue({}, effectControls.gain[0])).toBeNaN();
	});

	it('sends every change at once except the look-ahead', () => {
		expect(sentLive('limiter', 'lookaheadMs')).toBe(false);
		for (const [kind, key] of [['limiter', 'ceilingDb'], ['limiter', 'bypassed'], ['mute', 'muted'], ['eq', 'gainsDb']])
			expect(sentLive(kind, key), `${kind}.${key}`).toBe(true);
	});
});
