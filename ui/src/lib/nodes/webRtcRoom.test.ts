import { describe, expect, it } from 'vitest';
import type { PeerStatsRecord, RemoteInputStatus, SessionStateRecord } from '$lib/backend/types';
import { HOST_LEFT } from '$lib/utils/webrtc';
import { defaultNodeData, type KindData } from './nodeDataDefaults';
import { COPIED_MS, PEER_STATS_MS, WebRtcRoom, type RoomDeps } from './webRtcRoom.svelte';

type WebRtcData = KindData<'webRtcCollaborator'>;
type PeerEvent = { nodeId: string; peerId: string };

/** A reply the test settles by hand. */
function deferred<T>() {
	let resolve!: (value: T) => void;
	let reject!: (error: unknown) => void;
	const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
	return { promise, resolve, reject };
}

/** Lets every reply already settled reach the room (promise chains a few links long). */
const settle = async () => {
	for (let i = 0; i < 20; i++) await Promise.resolve();
};

const idle: SessionStateRecord = { phase: 'idle', roomCode: null, peers: [], reconnecting: false };

/** The room's commands answered by hand or at once, its events fired by the test, its timers stepped by the test. */
function fakeRoom(initial: Partial<WebRtcData> = {}) {
	const calls: string[] = [];
	let data: WebRtcData = { ...defaultNodeData('webRtcCollaborator'), ...initial };
	let sessionReply: () => Promise<SessionStateRecord> = async () => idle;
	let clipboardRefuses = false;
	const statsReplies: ReturnType<typeof deferred<PeerStatsRecord>>[] = [];
	const joinReplies: ReturnType<typeof deferred<unknown>>[] = [];
	const listeners = { connected: [] as ((p: PeerEvent) => void)[], disconnected: [] as ((p: PeerEvent) => void)[], error: [] as ((p: { nodeId: string; error: string }) => void)[] };
	const unlistened: string[] = [];
	const subscribed: ReturnType<typeof deferred<void>>[] = [];
	const timers = new Map<number, { run: () => void; ms: number; once: boolean }>();
	let nextTimer = 0;
	const timer = (run: () => void, ms: number, once: boolean) => {
		const id = ++nextTimer;
		timers.set(id, { run, ms, once });
		return () => void timers.delete(id);
	};
	const subscribe = <P>(name: keyof typeof listeners | 'meta', list: ((p: P) => void)[] | null) => async (callback: (p: P) => void) => {
		const gate = deferred<void>();
		subscribed.push(gate);
		await gate.promise;
		list?.push(callback);
		return () => {
			unlistened.push(name);
			if (list) list.splice(list.indexOf(callback), 1);
		};
	};
	const deps: RoomDeps = {
		setIdentity: async (_node, identity) => void calls.push(`identity ${identity.name} ${identity.channels}`),
		remoteInputStatus: async (): Promise<RemoteInputStatus> => ({ enabled: false, reason: null }),
		sessionState: () => sessionReply(),
		hashPassword: async (password) => `hash(${password})`,
		createRoom: async (_node, _bitrate, _application, _profile, hash) => {
			calls.push(`create ${hash}`);
			return 'Q7K2ZP';
		},
		joinRoom: (_node, code, _bitrate, _application, hash) => {
			calls.push(`join ${code} ${hash}`);
			const reply = deferred<unknown>();
			joinReplies.push(reply);
			return reply.promise;
		},
		leaveRoom: async () => void calls.push('leave'),
		setPeerMuted: async (_node, peer, muted) => void calls.push(`mute ${peer} ${muted}`),
		disconnectPeer: async (_node, peer) => void calls.push(`disconnect ${peer}`),
		bufferMs: async () => 120,
		peerStats: () => {
			const reply = deferred<PeerStatsRecord>();
			statsReplies.push(reply);
			return reply.promise;
		},
		onConnected: subscribe('connected', listeners.connected),
		onDisconnected: subscribe('disconnected', listeners.disconnected),
		onError: subscribe('error', listeners.error),
		onMeta: subscribe('meta', null),
		writeClipboard: async (text) => {
			if (clipboardRefuses) throw new Error('clipboard refused');
			calls.push(`clipboard ${text}`);
		},
		every: (run, ms) => timer(run, ms, false),
		after: (run, ms) => timer(run, ms, true)
	};
	const removedEdges: string[][] = [];
	const room = new WebRtcRoom(
		'w',
		{ data: () => data, inputCount: () => 2, write: (patch) => (data = { ...data, ...patch }), removePeerEdges: (ids) => void removedEdges.push(ids) },
		deps
	);
	return {
		room,
		calls,
		removedEdges,
		statsReplies,
		joinReplies,
		unlistened,
		/** Shows the panel and lets its event subscriptions complete. */
		show: async () => {
			room.show();
			for (const gate of subscribed.splice(0)) gate.resolve();
			await settle();
		},
		/** Lets the event subscriptions made so far complete. */
		subscribe: async () => {
			for (const gate of subscribed.splice(0)) gate.resolve();
			await settle();
		},
		refuseClipboard: () => (clipboardRefuses = true),
		answerSessionWith: (reply: () => Promise<SessionStateRecord>) => (sessionReply = reply),
		connect: (peerId: string, nodeId = 'w') => [...listeners.connected].forEach((l) => l({ nodeId, peerId })),
		disconnect: (peerId: string, nodeId = 'w') => [...listeners.disconnected].forEach((l) => l({ nodeId, peerId })),
		fail: (error: string, nodeId = 'w') => [...listeners.error].forEach((l) => l({ nodeId, error })),
		timers: () => [...timers.values()].map((t) => t.ms),
		/** Runs the timers of `ms` once (a one-shot timer goes when it ran). */
		tick: (ms: number) => {
			for (const [id, t] of [...timers]) {
				if (t.ms !== ms) continue;
				if (t.once) timers.delete(id);
				t.run();
			}
		}
	};
}

/** A shown guest whose join command answered before any peer connected. */
async function joinedBeforeAnyPeer() {
	const f = fakeRoom();
	await f.show();
	f.room.joinCode = 'Q7K2ZP';
	const joining = f.room.joinRoom();
	await settle();
	f.joinReplies[0].resolve(null);
	await joining;
	return f;
}

describe('WebRtcRoom', () => {
	it('hosts a room with the hashed password and polls the session state while it hosts', async () => {
		const f = fakeRoom();
		f.room.hostPassword = 'pw';
		await f.room.createRoom();
		expect(f.calls).toContain('create hash(pw)');
		expect([f.room.phase, f.room.roomCode, f.room.busy]).toEqual(['hosting', 'Q7K2ZP', false]);
		expect(f.timers()).toEqual([2000]);

		f.answerSessionWith(async () => ({ phase: 'hosting', roomCode: 'Q7K2ZP', peers: [], reconnecting: true }));
		f.tick(2000);
		await settle();
		expect(f.room.reconnecting).toBe(true);

		await f.room.leave();
		expect([f.room.phase, f.room.roomCode, f.room.reconnecting]).toEqual(['idle', '', false]);
		expect(f.timers()).toEqual([]);
	});

	it('drops a reconnect reading that arrives after the room was left', async () => {
		const f = fakeRoom();
		await f.room.createRoom();
		const late = deferred<SessionStateRecord>();
		f.answerSessionWith(() => late.promise);
		f.tick(2000);
		await f.room.leave();
		late.resolve({ phase: 'hosting', roomCode: 'Q7K2ZP', peers: [], reconnecting: true });
		await settle();
		expect(f.room.reconnecting).toBe(false);
	});

	it('ends a guest wait when a peer connected before the join reply came', async () => {
		const f = fakeRoom();
		await f.show();
		f.room.joinCode = ' q7k2zp ';
		const joining = f.room.joinRoom();
		await settle();
		expect(f.calls).toContain('join Q7K2ZP hash()');
		expect(f.room.busy).toBe(true);
		f.connect('host');
		f.joinReplies[0].resolve(null);
		await joining;
		expect([f.room.phase, f.room.busy, f.room.peers.map((p) => p.peerId)]).toEqual(['joining', false, ['host']]);
	});

	it('keeps waiting for the host after a join reply that came first', async () => {
		const f = await joinedBeforeAnyPeer();
		expect([f.room.phase, f.room.busy]).toEqual(['joining', true]);
		f.connect('host');
		expect(f.room.busy).toBe(false);
	});

	it('shows "Host left the room" when a guest loses its last peer, and stops the statistics', async () => {
		const f = await joinedBeforeAnyPeer();
		f.connect('host');
		expect(f.timers()).toContain(PEER_STATS_MS);
		f.disconnect('host');
		expect([f.room.phase, f.room.error, f.room.peers]).toEqual(['idle', HOST_LEFT, []]);
		expect(f.removedEdges).toEqual([['host']]);
		expect(f.timers()).not.toContain(PEER_STATS_MS);
	});

	it('keeps hosting when guests leave, the last one too', async () => {
		const f = fakeRoom();
		await f.show();
		await f.room.createRoom();
		f.connect('a');
		f.connect('b');
		f.connect('a');
		expect(f.room.peers.map((p) => p.peerId)).toEqual(['a', 'b']);
		f.disconnect('a');
		expect([f.room.phase, f.room.error, f.room.peers.map((p) => p.peerId)]).toEqual(['hosting', '', ['b']]);
		f.disconnect('b');
		expect([f.room.phase, f.room.error, f.room.peers]).toEqual(['hosting', '', []]);
	});

	it('takes only its own node events', async () => {
		const f = fakeRoom();
		await f.show();
		await f.room.createRoom();
		f.connect('x', 'other');
		f.fail('boom', 'other');
		expect([f.room.phase, f.room.peers, f.room.error]).toEqual(['hosting', [], '']);
	});

	it('ends the room on an error event and stops its reconnect poll', async () => {
		const f = fakeRoom();
		await f.show();
		await f.room.createRoom();
		f.fail('signalling service closed');
		expect([f.room.phase, f.room.error, f.room.busy, f.room.reconnecting]).toEqual(['idle', 'signalling service closed', false, false]);
		expect(f.timers()).not.toContain(2000);
	});

	it('drops a statistics answer asked for before the room was left', async () => {
		const f = fakeRoom();
		await f.show();
		await f.room.createRoom();
		f.connect('a');
		f.tick(PEER_STATS_MS);
		await settle();
		expect(f.statsReplies).toHaveLength(1);
		await f.room.leave();
		f.statsReplies[0].resolve({ a: { pingMs: 40, packets: 90, lost: 10 } });
		await settle();
		expect(f.room.quality.size).toBe(0);
		expect(f.room.bufferMs).toBe(0);
	});

	it('reads each peer quality from the statistics while peers are connected', async () => {
		const f = fakeRoom();
		await f.show();
		await f.room.createRoom();
		f.tick(PEER_STATS_MS);
		await settle();
		expect(f.statsReplies).toHaveLength(0);
		f.connect('a');
		f.tick(PEER_STATS_MS);
		await settle();
		f.statsReplies[0].resolve({ a: { pingMs: 40, packets: 90, lost: 10 } });
		await settle();
		expect([f.room.bufferMs, Object.fromEntries(f.room.quality)]).toEqual([120, { a: { ping: 40, loss: 0.1 } }]);
	});

	it('picks up the room the core still holds when shown again', async () => {
		const f = fakeRoom();
		f.answerSessionWith(async () => ({
			phase: 'hosting',
			roomCode: 'Q7K2ZP',
			peers: [{ peerId: 'a', muted: true, name: 'Ann', channels: [0, 1] }],
			reconnecting: false
		}));
		f.room.show();
		await settle();
		expect([f.room.phase, f.room.roomCode, f.room.peers]).toEqual(['hosting', 'Q7K2ZP', [{ peerId: 'a', muted: true, name: 'Ann', channels: [0, 1] }]]);
		expect(f.timers().sort()).toEqual([2000, PEER_STATS_MS].sort());
	});

	it('ignores the held room and the events once the panel went away', async () => {
		const f = fakeRoom();
		const held = deferred<SessionStateRecord>();
		f.answerSessionWith(() => held.promise);
		f.room.show();
		f.room.dispose();
		held.resolve({ phase: 'hosting', roomCode: 'Q7K2ZP', peers: [], reconnecting: false });
		await f.subscribe();
		expect([f.room.phase, f.room.roomCode]).toEqual(['idle', '']);
		expect(f.timers()).toEqual([]);
		// Subscriptions that completed after the panel went away are ended at once.
		expect(f.unlistened.sort()).toEqual(['connected', 'disconnected', 'error', 'meta']);
		f.connect('a');
		expect(f.room.peers).toEqual([]);
	});

	it('says the code was copied for a moment, and not when the clipboard refused it', async () => {
		const f = fakeRoom();
		await f.room.createRoom();
		await f.room.copyCode();
		expect([f.calls.at(-1), f.room.copied]).toEqual(['clipboard Q7K2ZP', true]);
		f.tick(COPIED_MS);
		expect(f.room.copied).toBe(false);
		f.refuseClipboard();
		await f.room.copyCode();
		expect([f.room.copied, f.timers()]).toEqual([false, [2000]]);
	});
});
