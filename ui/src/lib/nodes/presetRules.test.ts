// Preset matching, the preset a menu shows, what a node saves, outdated records and name collisions, over
// the 49 built-in presets.
import { describe, expect, it } from 'vitest';
import { builtinPresets, type EffectPreset } from './builtinPresets';
import { effectControls } from './effectControls';
import { kindDefaults } from './nodeDataDefaults';
import { currentPreset, isOutdatedPreset, presetDataOf, presetMatches, presetNameTaken } from './presetRules';

const presetKinds = ['saturator', 'eq', 'limiter', 'compressor', 'noiseGate', 'delay', 'reverb', 'noiseSuppressor', 'deEsser'];

describe('built-in presets', () => {
	it('are 49, of the nine kinds with a menu, each holding every parameter of its kind within its slider', () => {
		expect(builtinPresets).toHaveLength(49);
		expect(new Set(builtinPresets.map((p) => p.kind))).toEqual(new Set(presetKinds));
		expect(new Set(builtinPresets.map((p) => p.id)).size).toBe(49);
		for (const preset of builtinPresets) {
			const controls = (effectControls as Record<string, typeof effectControls.gain>)[preset.kind];
			const keys = preset.kind === 'eq' ? ['gainsDb'] : controls.map((c) => c.key);
			expect(Object.keys(preset.data).sort(), preset.name).toEqual([...keys].sort());
			for (const control of controls ?? []) {
				const value = preset.data[control.key] as number;
				expect(value, `${preset.name} ${control.key}`).toBeGreaterThanOrEqual(control.min);
				expect(value).toBeLessThanOrEqual(control.max);
			}
		}
	});

	it.each(presetKinds)('a new %s node matches none of them', (kind) => {
		const data = kindDefaults(kind)!;
		expect(builtinPresets.filter((p) => presetMatches(p, data)).map((p) => p.name)).toEqual([]);
	});
});

describe('preset rules', () => {
	const plate = builtinPresets.find((p) => p.name === 'Vocal Plate')!;
	const mine: EffectPreset = { ...plate, id: 'mine', builtin: undefined, name: 'My plate', createdAt: 5 };

	it.each([
		['equal values', { ...plate.data, bypassed: true }, true],
		['extra fields ignored', { ...plate.data, other: 1 }, true],
		['one value off', { ...plate.data, mix: 0.21 }, false],
		['a missing field', { roomSize: 0.5 }, false],
		['a number as text', { ...plate.data, mix: '0.2' }, false]
	])('%s', (_, data, expected) => {
		expect(presetMatches(plate, data)).toBe(expected);
	});

	it('compares the eq list element by element', () => {
		const phone = builtinPresets.find((p) => p.name === 'Telephone / Lo-Fi FX')!;
		expect(presetMatches(phone, { gainsDb: [-18, -18, -12, 0, 3, 3, 2, 0, -18, -18] })).toBe(true);
		expect(presetMatches(phone, { gainsDb: [-18, -18, -12, 0, 3, 3, 2, 0, -18] })).toBe(false);
	});

	it('shows the chosen preset while it matches, else the first matching one', () => {
		const list = [plate, mine];
		expect(currentPreset(list, 'mine', plate.data)?.id).toBe('mine');
		expect(currentPreset(list, null, plate.data)?.id).toBe(plate.id);
		expect(currentPreset(list, 'mine', { ...plate.data, mix: 0.5 })).toBeNull();
	});

	it('saves node data without the bypass state, as a copy', () => {
		const data = { mix: 0.2, bypassed: true };
		const saved = presetDataOf(data);
		expect(saved).toEqual({ mix: 0.2 });
		saved.mix = 1;
		expect(data.mix).toBe(0.2);
	});

	it.each([
		[{ version: 1 }, false],
		[{ version: 2 }, false],
		[{ version: 0 }, true],
		[{ version: '1' }, true],
		[{}, true]
	])('version of %j outdated: %s', (record, outdated) => {
		expect(isOutdatedPreset(record)).toBe(outdated);
	});

	it.each([
		['vocal chain', true],
		['  Vocal Chain ', true],
		['Vocal chain 2', false],
		['', false]
	])('"%s" taken: %s', (name, taken) => {
		expect(presetNameTaken(name, ['Vocal Chain'])).toBe(taken);
	});
});
