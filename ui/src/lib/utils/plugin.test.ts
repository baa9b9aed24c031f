// The plug-in node's rules: the scan and parameter replies read, the choice written into the data, the
// parameter list kept in place while its ids hold, slider steps and when a state reply is stored.
import { describe, expect, it } from 'vitest';
import { keepsState, mergeParams, paramStep, pluginChoice, readDescriptors, readParams, readStatus, selectedUid, type PluginParam } from './plugin';

const descriptor = (uid: string, path: string, pluginId: string) => ({ uid, format: 'clap' as const, path, pluginId, name: `N-${uid}`, vendor: 'V', version: '1' });
const param = (id: number, value: number, extra: Partial<PluginParam> = {}): PluginParam => ({
	id,
	name: `P${id}`,
	value,
	min: 0,
	max: 1,
	default: 0.5,
	stepped: false,
	readOnly: false,
	...extra
});

describe('scan and choice', () => {
	const list = [descriptor('a', '/p/fx.clap', 'fx.one'), descriptor('b', '/p/fx.clap', 'fx.two'), descriptor('c', '/q/x.vst3', 'fx.one')];

	it('selects the entry whose path and plug-in id both match', () => {
		expect(selectedUid(list, '/p/fx.clap', 'fx.two')).toBe('b');
		expect(selectedUid(list, '/q/x.vst3', 'fx.one')).toBe('c');
		expect(selectedUid(list, '/gone/fx.clap', 'fx.one')).toBeNull();
	});

	it('writes the chosen plug-in with its state dropped, and clears everything for none or an unknown uid', () => {
		expect(pluginChoice(list, 'b')).toEqual({ format: 'clap', path: '/p/fx.clap', pluginId: 'fx.two', name: 'N-b', vendor: 'V', state: null });
		const cleared = { format: null, path: '', pluginId: '', name: '', vendor: '', state: null };
		expect(pluginChoice(list, null)).toEqual(cleared);
		expect(pluginChoice(list, 'zz')).toEqual(cleared);
	});

	it('reads a failed or odd scan as an empty list', () => {
		expect(readDescriptors(null)).toEqual([]);
		expect(readDescriptors([{ name: 'no uid' }, 3])).toEqual([]);
		expect(readDescriptors([{ uid: 'u', format: 'vst3', path: '/x' }])).toEqual([
			{ uid: 'u', format: 'vst3', path: '/x', pluginId: '', name: '', vendor: '', version: '' }
		]);
	});

	it('reads a status reply or nothing', () => {
		expect(readStatus({ path: '/p/fx.clap', hasEditor: true })).toEqual({ path: '/p/fx.clap', hasEditor: true });
		expect(readStatus({ path: null, hasEditor: false })).toEqual({ path: null, hasEditor: false });
		expect(readStatus(null)).toBeNull();
	});
});

describe('parameters', () => {
	it('drops read-only parameters and reads a null value as the minimum', () => {
		const read = readParams([
			{ id: 7, name: 'Gain', value: 1, min: 0, max: 2, default: 1, stepped: false, readOnly: false },
			{ id: 9, name: 'Meter', value: 0.5, min: 0, max: 1, default: 0, stepped: false, readOnly: true },
			{ id: 12, name: 'Mode', value: null, min: 0, max: 3, default: 0, stepped: true, readOnly: false }
		]);
		expect(read.map((p) => [p.id, p.value, p.stepped])).toEqual([
			[7, 1, false],
			[12, 0, true]
		]);
		expect(readParams('nope')).toEqual([]);
	});

	it('changes only the values when the ids hold, so the entries stay the same objects', () => {
		const current = [param(1, 0.1), param(2, 0.2)];
		const first = current[0];
		const merged = mergeParams(current, [param(1, 0.9, { name: 'renamed' }), param(2, 0.8)]);
		expect(merged).toBe(current);
		expect(merged[0]).toBe(first);
		expect(merged.map((p) => [p.name, p.value])).toEqual([
			['P1', 0.9],
			['P2', 0.8]
		]);
	});

	it.each([
		['a different length', [param(1, 0)]],
		['other ids', [param(1, 0), param(3, 0)]],
		['the same ids in another order', [param(2, 0), param(1, 0)]]
	])('replaces the list for %s', (_case, next) => {
		const current = [param(1, 0.1), param(2, 0.2)];
		expect(mergeParams(current, next)).toBe(next);
	});

	it.each([
		[{ stepped: true, min: 0, max: 3 }, 1],
		[{ stepped: false, min: 0, max: 2 }, 0.02],
		[{ stepped: false, min: -12, max: 12 }, 0.24],
		[{ stepped: false, min: 1, max: 1 }, 0.01],
		[{ stepped: false, min: 2, max: 1 }, 0.01]
	])('%j steps by %d', (p, step) => expect(paramStep(p)).toBeCloseTo(step, 12));
});

describe('state save', () => {
	it.each([
		['the same plug-in with a new state', '/p/a.clap', '/p/a.clap', 'tag|AAA=', 'tag|BBB=', true],
		['nothing stored yet', '/p/a.clap', '/p/a.clap', 'tag|AAA=', null, true],
		['another plug-in chosen meanwhile', '/p/a.clap', '/p/b.clap', 'tag|AAA=', null, false],
		['an empty reply', '/p/a.clap', '/p/a.clap', '', null, false],
		['no state (null)', '/p/a.clap', '/p/a.clap', null, 'tag|BBB=', false],
		['the state already stored', '/p/a.clap', '/p/a.clap', 'tag|BBB=', 'tag|BBB=', false]
	])('%s: kept %j', (_case, asked, current, reply, stored, kept) => expect(keepsState(asked, current, reply, stored)).toBe(kept));
});
