// Pipeline storage and workspace scope on the store facility (the in-page double of the shell's store, whose
// saved files are checked directly): migration on read, ownership, adoption of local pipelines, snapshots,
// the active pipeline, the generation guard of scope loads, and the list kept after a save.
import { describe, expect, it, vi } from 'vitest';
import type { PageFacilities } from '$lib/bridge/pageFacilities';
import type { WorkspaceScope } from '$lib/utils/workspaceScope';

const T: WorkspaceScope = { organizationId: 'org', teamId: 'team-t' };
const U: WorkspaceScope = { organizationId: 'org', teamId: 'team-u' };
const LOCAL = { organizationId: '__local__', teamId: '__local__' };


/** Fresh modules over a store file that starts with `entries` (or, with keepFiles, with what the last run saved). */
async function fresh(entries: Record<string, unknown> = {}, keepFiles = false, others: Record<string, Record<string, unknown>> = {}) {
	vi.resetModules();
	if (!keepFiles) localStorage.clear();
	const bridge = await import('$lib/bridge');
	const { fakeCoreTransport } = await import('$lib/bridge/fakeCore');
	const fake = fakeCoreTransport({ stores: { ...others, 'pipelines.json': entries } });
	bridge.useTransport(fake);
	const { pipelineStorage } = await import('./pipelineStorage');
	const { pipelineStore } = await import('$lib/stores/pipelineStore.svelte');
	const { appSettings } = await import('$lib/stores/appSettings.svelte');
	const facilities: PageFacilities = fake.control.facilities;
	const saved = () => facilities.savedFile('pipelines.json') ?? {};
	return { pipelineStorage, pipelineStore, appSettings, facilities, saved };
}

const record = (id: string, over: Record<string, unknown> = {}) => ({
	id,
	name: id.toUpperCase(),
	nodes: [
		{ id: 'a', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 0, bypassed: false } },
		{ id: 'b', kind: 'speaker', position: { x: 0, y: 0 }, data: { deviceId: 'S' } }
	],
	edges: [{ id: 'e', source: 'a', sourceHandle: 'ch1', target: 'b', targetHandle: 'ch1' }],
	createdAt: 1,
	updatedAt: 1,
	version: 1,
	...over
});

describe('damaged store files', () => {
	it('shows the copies the shell kept until they are dismissed, and never touches the copies', async () => {
		const notice = { file: '/data/pipelines.json.damaged-20261219T160000Z', movedAt: 5, recovered: 2 };
		const others = { 'damaged-stores.json': { 'pipelines.json': [notice, { file: 7 }], 'presets.json': [notice] } };
		const { pipelineStore, facilities } = await fresh({ 'pipeline:p': record('p') }, false, others);
		await pipelineStore.init();
		await vi.waitFor(() => expect(pipelineStore.damagedFiles).toEqual([notice]));
		expect(pipelineStore.pipelines.map((p) => p.id)).toEqual(['p']);
		await pipelineStore.dismissDamagedFiles();
		expect(pipelineStore.damagedFiles).toEqual([]);
		expect(facilities.savedFile('damaged-stores.json')).toEqual({ 'presets.json': [notice] });
	});

	it('shows nothing when no store was damaged', async () => {
		const { pipelineStore } = await fresh({ 'pipeline:p': record('p') });
		await pipelineStore.init();
		expect(pipelineStore.damagedFiles).toEqual([]);
	});
});

describe('reading records', () => {
	it('migrates an old record on read without writing the migration back', async () => {
		const old = {
			...record('p'),
			version: undefined,
			nodes: [
				{ id: 'a', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb: 3 } },
				{ id: 'b', kind: 'speaker', position: { x: 0, y: 0 } }
			],
			edges: [
				{ id: 'e', source: 'a', target: 'b' },
				{ id: 's', source: 'a', target: 'b', targetHandle: 'sidechain' }
			]
		};
		const { pipelineStorage, saved } = await fresh({ 'pipeline:p': old });
		const read = await pipelineStorage.get(T, 'p');
		expect(read?.version).toBe(1);
		expect(read?.edges.map((e) => [e.id, e.sourceHandle, e.targetHandle])).toEqual([
			['e-ch1', 'ch1', 'ch1'],
			['e-ch2', 'ch2', 'ch2'],
			['s', 'ch1', 'sidechain']
		]);
		expect(read?.nodes.map((n) => n.data)).toEqual([{ gainDb: 3, bypassed: false }, { deviceId: null }]);
		// The read claimed the pipeline and saved that claim; the record itself stays in its old form.
		expect(saved()['pipelineScope:p']).toEqual(T);
		expect(saved()['pipeline:p']).toEqual(JSON.parse(JSON.stringify(old)));
	});

	it('lists a record of a newer version exactly as stored, dangling cables included', async () => {
		const newer = { ...record('n'), version: 2, edges: [{ id: 'x', source: 'a', target: 'gone' }] };
		const { pipelineStorage } = await fresh({ 'pipeline:n': newer, 'pipeline:bad': { id: 'bad' } });
		expect(await pipelineStorage.list(T)).toEqual([newer]);
	});

	it('claims every pipeline without an owner for the scope being listed, and saves the claim', async () => {
		const { pipelineStorage, saved } = await fresh({ 'pipeline:a': record('a'), 'pipeline:b': record('b'), 'pipelineScope:b': U });
		expect((await pipelineStorage.list(T)).map((p) => p.id)).toEqual(['a']);
		expect(saved()['pipelineScope:a']).toEqual(T);
		expect(saved()['pipelineScope:b']).toEqual(U);
	});
});

describe('ownership', () => {
	it('refuses to save or remove a pipeline of another scope, and reads it as missing', async () => {
		const { pipelineStorage } = await fresh({ 'pipeline:p': record('p'), 'pipelineScope:p': T });
		await expect(pipelineStorage.save(U, record('p'))).rejects.toThrow('This pipeline belongs to a different organization or team.');
		await expect(pipelineStorage.remove(U, 'p')).rejects.toThrow('This pipeline belongs to a different organization or team.');
		expect(await pipelineStorage.get(U, 'p')).toBeNull();
		expect(await pipelineStorage.listSnapshots(U, 'p')).toEqual([]);
	});

	it('saves with version 1 and without dangling cables', async () => {
		const { pipelineStorage, saved } = await fresh();
		await pipelineStorage.save(T, { ...record('p', { version: 0 }), edges: [{ id: 'x', source: 'a', target: 'gone' }] });
		expect(saved()['pipeline:p']).toMatchObject({ version: 1, edges: [] });
		expect(saved()['pipelineScope:p']).toEqual(T);
	});

	it('leaves the other keys alone when removing an id whose value is not a record', async () => {
		const { pipelineStorage } = await fresh({ 'pipeline:p': 'junk', 'snapshots:p': [], 'pipelineScope:p': U });
		await expect(pipelineStorage.remove(T, 'p')).resolves.toBeUndefined();
		// The owner key is still there: a save from another scope is refused, one from its owner goes through.
		await expect(pipelineStorage.save(T, record('p'))).rejects.toThrow('This pipeline belongs to a different organization or team.');
		await expect(pipelineStorage.save(U, record('p'))).resolves.toBeUndefined();
	});
});

describe('active pipeline', () => {
	it('belongs to the scope it was written in', async () => {
		const { pipelineStorage, saved } = await fresh();
		await pipelineStorage.setActivePipelineId(T, 'p');
		expect(saved().activePipelineId).toEqual({ id: 'p', scope: T });
		expect(await pipelineStorage.getActivePipelineId(T)).toBe('p');
		expect(await pipelineStorage.getActivePipelineId(U)).toBeNull();
		await pipelineStorage.setActivePipelineId(T, null);
		expect(saved()).not.toHaveProperty('activePipelineId');
	});
});

describe('snapshots', () => {
	it('keeps the newest maxSnapshots, trimming only at the next snapshot', async () => {
		const { pipelineStorage, appSettings, saved } = await fresh({ 'pipeline:p': record('p'), 'pipelineScope:p': T });
		await expect(pipelineStorage.addSnapshot(T, record('q'))).rejects.toThrow('Pipeline not found.');
		for (let i = 1; i <= 21; i++) await pipelineStorage.addSnapshot(T, record('p', { name: `v${i}` }));
		let names = (await pipelineStorage.listSnapshots(T, 'p')).map((s) => s.pipeline.name);
		expect(names).toHaveLength(20);
		expect(names[0]).toBe('v2');
		appSettings.maxSnapshots = 10;
		expect(await pipelineStorage.listSnapshots(T, 'p')).toHaveLength(20);
		await pipelineStorage.addSnapshot(T, record('p', { name: 'v22' }));
		names = (await pipelineStorage.listSnapshots(T, 'p')).map((s) => s.pipeline.name);
		expect(names).toEqual(['v13', 'v14', 'v15', 'v16', 'v17', 'v18', 'v19', 'v20', 'v21', 'v22']);
		expect((saved()['snapshots:p'] as unknown[]).length).toBe(10);
	});
});

describe('scope loading', () => {
	it('adopts local pipelines into the first team scope, then forgets the mark', async () => {
		const { pipelineStore, saved } = await fresh();
		await pipelineStore.init();
		expect(pipelineStore.scope).toEqual(LOCAL);
		await pipelineStore.save(record('p'));
		expect(saved()['pipelineScope:p']).toEqual(LOCAL);
		await pipelineStore.switchScope(T);
		expect(pipelineStore.pipelines.map((p) => p.id)).toEqual(['p']);
		expect(saved()['pipelineScope:p']).toEqual(T);
		expect(saved()).not.toHaveProperty('pipelineLocalAdoption:p');
		expect(saved().lastPipelineScope).toEqual(T);
	});

	it('moves an adoption interrupted by a second switch on to the newer team', async () => {
		const { pipelineStore, saved } = await fresh({ 'pipeline:p': record('p') });
		await pipelineStore.init();
		const toT = pipelineStore.switchScope(T);
		const toU = pipelineStore.switchScope(U);
		await Promise.all([toT, toU]);
		expect(pipelineStore.scope).toEqual(U);
		expect(pipelineStore.switching).toBe(false);
		expect(pipelineStore.pipelines.map((p) => p.id)).toEqual(['p']);
		expect(saved()['pipelineScope:p']).toEqual(U);
		expect(saved()).not.toHaveProperty('pipelineLocalAdoption:p');
	});

	it('loads the last team scope again at the next start, signed in or not', async () => {
		const first = await fresh({ 'pipeline:p': record('p') });
		await first.pipelineStore.init(T);
		const restart = await fresh({}, true);
		await restart.pipelineStore.init();
		expect(restart.pipelineStore.scope).toEqual(T);
		expect(restart.pipelineStore.pipelines.map((p) => p.id)).toEqual(['p']);
	});

	it('ignores a switch to the scope still loading, and refreshes once it has loaded', async () => {
		const { pipelineStore, pipelineStorage } = await fresh();
		await pipelineStore.init();
		const load = pipelineStore.switchScope(T);
		const refresh = vi.spyOn(pipelineStore, 'refresh');
		await pipelineStore.switchScope(T);
		expect(refresh).not.toHaveBeenCalled();
		await load;
		await pipelineStorage.save(T, record('late'));
		await pipelineStore.switchScope(T);
		expect(refresh).toHaveBeenCalledTimes(1);
		expect(pipelineStore.pipelines.map((p) => p.id)).toEqual(['late']);
	});

	it('refuses a switch to something that is not a scope', async () => {
		const { pipelineStore } = await fresh();
		for (const bad of [null, {}, { organizationId: ' ', teamId: 't' }, { organizationId: 'o', teamId: 3 }]) {
			await expect(pipelineStore.switchScope(bad)).rejects.toThrow('A valid organization and team are required.');
		}
	});

	it('keeps a record whose save failed in the list and reports the failure', async () => {
		const { pipelineStore, facilities, saved } = await fresh();
		await pipelineStore.init(T);
		facilities.failSaves = 'disk full';
		await expect(pipelineStore.save(record('p', { name: 'Unsaved' }))).rejects.toBe('disk full');
		expect(pipelineStore.pipelines.map((p) => p.name)).toEqual(['Unsaved']);
		expect(saved()).not.toHaveProperty('pipeline:p');
		facilities.failSaves = null;
		await pipelineStore.save(record('p', { name: 'Unsaved' }));
		expect(saved()['pipeline:p']).toMatchObject({ name: 'Unsaved' });
	});
});

describe('the list after a save', () => {
	/** A team scope holding `count` pipelines "p0".."p<count-1>" (newest first by index) and a snapshot of each. */
	async function many(count: number) {
		const entries: Record<string, unknown> = {};
		for (let i = 0; i < count; i++) {
			entries[`pipeline:p${i}`] = record(`p${i}`, { updatedAt: 1000 - i });
			entries[`pipelineScope:p${i}`] = T;
			entries[`snapshots:p${i}`] = [{ takenAt: 1, pipeline: record(`p${i}`) }];
		}
		const store = await fresh(entries);
		await store.pipelineStore.init(T);
		store.facilities.calls.length = 0;
		return store;
	}
	const commands = (facilities: PageFacilities) => facilities.calls.map((c) => c.command.replace('plugin:store|', ''));

	it('reads back only the saved pipeline and shows its new name, node count and place', async () => {
		const { pipelineStore, facilities } = await many(50);
		const before = pipelineStore.pipelines;
		const renamed = { ...record('p30', { name: 'Renamed', updatedAt: 5000 }), nodes: [record('x').nodes[0]], edges: [] };
		await pipelineStore.save(renamed);
		expect(commands(facilities)).not.toContain('entries');
		// The save's own ownership test and write, then the one record and its owner read back.
		expect(facilities.calls.filter((c) => c.command === 'plugin:store|get').map((c) => c.args.key)).toEqual([
			'pipelineScope:p30',
			'pipeline:p30',
			'pipelineScope:p30'
		]);
		expect(pipelineStore.pipelines).toHaveLength(50);
		expect(pipelineStore.pipelines[0]).toMatchObject({ id: 'p30', name: 'Renamed', updatedAt: 5000, version: 1 });
		expect(pipelineStore.pipelines[0].nodes).toHaveLength(1);
		// The others are the records the list held, in their order.
		expect(pipelineStore.pipelines.slice(1)).toEqual(before.filter((p) => p.id !== 'p30'));
		expect(pipelineStore.lastSavedAt).toBeGreaterThan(0);
	});

	it('shows the saved record as a list read would, and adds a new one in its place by updatedAt', async () => {
		const { pipelineStore, pipelineStorage } = await many(3);
		await pipelineStore.save({ ...record('new', { updatedAt: 999.5, version: 0 }), edges: [{ id: 'x', source: 'a', target: 'gone' }] });
		expect(pipelineStore.pipelines.map((p) => p.id)).toEqual(['p0', 'new', 'p1', 'p2']);
		expect(pipelineStore.pipelines).toEqual(await pipelineStorage.list(T));
	});

	it('keeps what a write by another caller brought, and lands after a refresh that read before the save', async () => {
		const { pipelineStore, pipelineStorage } = await many(3);
		await pipelineStorage.save(T, record('p2', { name: 'Written elsewhere', updatedAt: 10 }));
		const refresh = pipelineStore.refresh();
		await pipelineStore.save(record('p1', { name: 'Saved', updatedAt: 2000 }));
		await refresh;
		expect(pipelineStore.pipelines.map((p) => p.name)).toEqual(['Saved', 'P0', 'Written elsewhere']);
		// The one pipeline read again after a write of someone else's.
		await pipelineStorage.save(T, record('p0', { name: 'Recorder path', updatedAt: 3000 }));
		await pipelineStore.refreshPipeline('p0');
		expect(pipelineStore.pipelines.map((p) => p.name)).toEqual(['Recorder path', 'Saved', 'Written elsewhere']);
	});

	it('takes a pipeline removed meanwhile out, and leaves a list of another scope alone', async () => {
		const { pipelineStore, pipelineStorage } = await many(3);
		await pipelineStorage.remove(T, 'p1');
		await pipelineStore.refreshPipeline('p1');
		expect(pipelineStore.pipelines.map((p) => p.id)).toEqual(['p0', 'p2']);
		const save = pipelineStore.save(record('p0', { name: 'Late', updatedAt: 4000 }));
		const toU = pipelineStore.switchScope(U);
		await Promise.all([save, toU]);
		expect(pipelineStore.scope).toEqual(U);
		expect(pipelineStore.pipelines).toEqual([]);
		expect(pipelineStore.lastSavedAt).toBe(0);
	});
});
