// Preferences read from local storage once at start (defaults under the stored fields), and the user presets
// in "presets.json" listed after the built-ins.
import { beforeEach, describe, expect, it, vi } from 'vitest';

beforeEach(() => {
	vi.resetModules();
	localStorage.clear();
});

describe('appSettings and edgeStyle', () => {
	it('lays stored fields over the defaults and writes all fields back', async () => {
		localStorage.setItem('app:settings', JSON.stringify({ maxSnapshots: 50 }));
		const { appSettings } = await import('./appSettings.svelte');
		expect({ ...appSettings }).toMatchObject({ checkUpdatesOnLaunch: true, maxSnapshots: 50, snapToGrid: false, gridSize: 20, launchOnStartup: false });
		appSettings.persist();
		expect(JSON.parse(localStorage.getItem('app:settings')!)).toEqual({
			checkUpdatesOnLaunch: true,
			maxSnapshots: 50,
			snapToGrid: false,
			gridSize: 20,
			launchOnStartup: false
		});
	});

	it('takes the defaults when the stored text does not parse, and keeps that text until persist', async () => {
		localStorage.setItem('flow:edge', '{broken');
		const { edgeStyle } = await import('./edgeStyle.svelte');
		expect([edgeStyle.shape, edgeStyle.animated, edgeStyle.pins]).toEqual(['bezier', true, true]);
		expect(localStorage.getItem('flow:edge')).toBe('{broken');
		edgeStyle.shape = 'step';
		edgeStyle.persist();
		expect(JSON.parse(localStorage.getItem('flow:edge')!)).toEqual({ shape: 'step', animated: true, pins: true });
	});
});

describe('presetStore', () => {
	async function withStore(entries: Record<string, unknown>) {
		const bridge = await import('$lib/bridge');
		const { fakeCoreTransport } = await import('$lib/bridge/fakeCore');
		const fake = fakeCoreTransport({ stores: { 'presets.json': entries } });
		bridge.useTransport(fake);
		const { presetStore } = await import('$lib/persistence/presetStore');
		return { presetStore, saved: () => fake.control.facilities.savedFile('presets.json') };
	}

	it('lists built-ins first, then the user presets of the kind, newest first; unversioned ones are hidden, not deleted', async () => {
		const old = { id: 'old', kind: 'gain', name: 'Old', data: {}, createdAt: 5 };
		const { presetStore } = await withStore({ 'preset:old': old });
		expect((await presetStore.list('delay')).every((p) => p.builtin)).toBe(true);
		expect(await presetStore.list('delay')).toHaveLength(6);
		const a = await presetStore.create('delay', 'Mine A', { timeMs: 100, feedback: 0.1, mix: 0.2 });
		await new Promise((r) => setTimeout(r, 2));
		const b = await presetStore.create('delay', 'Mine B', { timeMs: 200, feedback: 0.1, mix: 0.2 });
		expect(a.id).toMatch(/^[a-z][a-z0-9]{23}$/);
		expect((await presetStore.list('delay')).slice(6).map((p) => p.name)).toEqual(['Mine B', 'Mine A']);
		expect((await presetStore.listMine()).map((p) => p.id)).toEqual([b.id, a.id]);
		await presetStore.rename(a.id, 'Renamed');
		await presetStore.remove(b.id);
		await presetStore.rename('missing', 'Nothing');
		expect((await presetStore.listMine()).map((p) => p.name)).toEqual(['Renamed']);
	});

	it('keeps an unversioned preset in the file', async () => {
		const old = { id: 'old', kind: 'gain', name: 'Old', data: {}, createdAt: 5 };
		const { presetStore, saved } = await withStore({ 'preset:old': old });
		await presetStore.create('gain', 'New', { gainDb: 3 });
		expect(await presetStore.listMine()).toHaveLength(1);
		expect(saved()!['preset:old']).toEqual(old);
	});
});
