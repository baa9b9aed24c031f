import { describe, expect, it } from 'vitest';
import type { PluginParamRecord, PluginStatus } from '$lib/backend/types';
import { defaultNodeData, type KindData } from './nodeDataDefaults';
import { PARAM_POLL_MS, PluginSession, STATUS_POLL_MS, type PluginDeps } from './pluginSession.svelte';

/** A reply the test settles by hand. */
function deferred<T>() {
	let resolve!: (value: T) => void;
	let reject!: (error: unknown) => void;
	const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
	return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const param = (id: number, value: number): PluginParamRecord => ({ id, name: `p${id}`, min: 0, max: 1, default: 0, value, stepped: false, readOnly: false });

/** The session's commands answered by hand, with the timers the test fires and the node data it writes. */
function fakePlugin(path = '/p.clap') {
	const calls: string[] = [];
	const statusReplies: ReturnType<typeof deferred<PluginStatus>>[] = [];
	const paramReplies: ReturnType<typeof deferred<PluginParamRecord[]>>[] = [];
	const stateReplies: ReturnType<typeof deferred<string | null>>[] = [];
	const intervals = new Map<number, { run: () => void; ms: number }>();
	let nextTimer = 0;
	let data: KindData<'plugin'> = { ...defaultNodeData('plugin'), path, pluginId: 'id', name: 'Fx' };
	let openFails = false;
	const deps: PluginDeps = {
		scan: async () => [],
		status: () => {
			calls.push('status');
			const reply = deferred<PluginStatus>();
			statusReplies.push(reply);
			return reply.promise;
		},
		params: () => {
			calls.push('params');
			const reply = deferred<PluginParamRecord[]>();
			paramReplies.push(reply);
			return reply.promise;
		},
		updateEffect: async (_id, patch) => void calls.push(`update ${JSON.stringify(patch)}`),
		state: () => {
			calls.push('state');
			const reply = deferred<string | null>();
			stateReplies.push(reply);
			return reply.promise;
		},
		openEditor: async () => {
			calls.push('open');
			if (openFails) throw 'no editor window';
		},
		closeEditor: async () => void calls.push('close'),
		onEditorClosed: async () => () => {},
		every: (run, ms) => {
			const id = ++nextTimer;
			intervals.set(id, { run, ms });
			return () => intervals.delete(id);
		},
		after: () => () => {}
	};
	const session = new PluginSession('n', () => data, (patch) => (data = { ...data, ...patch }), deps);
	return {
		session,
		calls,
		statusReplies,
		paramReplies,
		stateReplies,
		intervals: () => [...intervals.values()].map((timer) => timer.ms),
		tick: (ms: number) => [...intervals.values()].filter((timer) => timer.ms === ms).forEach((timer) => timer.run()),
		data: () => data,
		setPath: (next: string) => (data = { ...data, path: next }),
		failOpen: () => (openFails = true)
	};
}

describe('PluginSession', () => {
	it('polls the load status only while a plug-in is chosen and the engine runs', () => {
		const stopped = fakePlugin();
		stopped.session.follow('/p.clap', false);
		expect(stopped.calls).toEqual([]);
		const unchosen = fakePlugin('');
		unchosen.session.follow('', true);
		expect(unchosen.calls).toEqual([]);

		const running = fakePlugin();
		running.session.follow('/p.clap', true);
		running.tick(STATUS_POLL_MS);
		expect(running.calls).toEqual(['status', 'status']);
		running.session.follow('/p.clap', false);
		expect(running.intervals()).toEqual([]);
	});

	it('drops a status reply overtaken by a newer one, and one asked for the plug-in followed before', async () => {
		const plugin = fakePlugin();
		plugin.session.follow('/p.clap', true);
		plugin.tick(STATUS_POLL_MS);
		plugin.tick(STATUS_POLL_MS);
		plugin.statusReplies[1].resolve({ path: '/p.clap', hasEditor: true });
		await settle();
		plugin.statusReplies[0].resolve({ path: null, hasEditor: true });
		await settle();
		expect(plugin.session.loaded).toBe(true);

		plugin.session.follow('/q.clap', true);
		expect(plugin.session.loaded).toBe(false);
		plugin.statusReplies[2].resolve({ path: '/q.clap', hasEditor: true });
		await settle();
		expect(plugin.session.loading).toBe(true);
		plugin.statusReplies[3].resolve({ path: '/q.clap', hasEditor: true });
		await settle();
		expect(plugin.session.loaded).toBe(true);
	});

	it('keeps a slider move against a parameter read asked before it, and takes the next read', async () => {
		const plugin = fakePlugin();
		plugin.session.showParameters(true);
		plugin.paramReplies[0].resolve([param(1, 0.1), { ...param(2, 0.2), readOnly: true }]);
		await settle();
		expect(plugin.session.params.map((p) => [p.id, p.value])).toEqual([[1, 0.1]]);

		plugin.tick(PARAM_POLL_MS);
		plugin.session.move(plugin.session.params[0], 0.9);
		plugin.paramReplies[1].resolve([param(1, 0.1)]);
		await settle();
		expect(plugin.session.params[0].value).toBe(0.9);
		expect(plugin.calls).toContain('update {"pluginParams":{"1":0.9}}');

		plugin.tick(PARAM_POLL_MS);
		plugin.paramReplies[2].resolve([param(1, 0.8)]);
		await settle();
		expect(plugin.session.params[0].value).toBe(0.8);

		plugin.session.showParameters(false);
		expect(plugin.session.params).toEqual([]);
		expect(plugin.intervals()).toEqual([]);
	});

	it('stores a saved state only for the plug-in it was asked of', async () => {
		const plugin = fakePlugin();
		plugin.session.saveState();
		plugin.stateReplies[0].resolve('STATE1');
		await settle();
		expect(plugin.data().state).toBe('STATE1');

		plugin.session.saveState();
		plugin.setPath('/other.clap');
		plugin.stateReplies[1].resolve('STATE2');
		await settle();
		expect(plugin.data().state).toBe('STATE1');
	});

	it('restores the editor flag after a failed open and shows no editor with the failure', async () => {
		const plugin = fakePlugin();
		plugin.failOpen();
		await plugin.session.toggleEditor('Fx');
		expect(plugin.session.editorOpen).toBe(false);
		expect(plugin.session.editorError).toBe('no editor window');
		expect(plugin.session.status.hasEditor).toBe(false);
	});

	it('ends its polls when disposed and starts none after', () => {
		const plugin = fakePlugin();
		plugin.session.follow('/p.clap', true);
		plugin.session.showParameters(true);
		plugin.session.dispose();
		expect(plugin.intervals()).toEqual([]);
		plugin.session.follow('/p.clap', true);
		expect(plugin.intervals()).toEqual([]);
	});
});
