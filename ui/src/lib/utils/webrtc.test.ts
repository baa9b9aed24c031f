// The WebRTC node's rules: the identities a node announces and in which order, the availability check's outcome,
// room codes as typed and sent, the restored session, peer labels and handles, and the stats' quality map.
import { describe, expect, it } from 'vitest';
import { LossTracker } from './network';
import {
	availabilityOutcome,
	nodeName,
	inputChannelCount,
	isPeerHandle,
	isRoomCode,
	joinCodeComplete,
	millisecondsText,
	normalizeRoomCode,
	peerChannelIndices,
	peerLabel,
	rebuildQuality,
	restoredSession,
	hostReconnecting,
	sentChannels,
	webRtcIdentity
} from './webrtc';
import type { SessionStateRecord } from '$lib/backend/types';

const dashboard = { name: 'Stage', profile: 'dashboard-input', codec: 'pcm-i16', collaboratorCodec: 'pcm-f32', channels: 1 };
const collaborator = { name: 'Desk', profile: 'collaborator', codec: 'opus', collaboratorCodec: 'opus', channels: 2 };

describe('identity', () => {
	it.each([
		// data, dashboard available, channels given, expected identity
		[dashboard, false, 3, { name: 'Stage', channels: 3, codec: 'pcm-f32', profile: 'collaborator' }],
		[dashboard, true, 3, { name: 'Stage', channels: 1, codec: 'pcm-i16', profile: 'dashboard-input' }],
		[collaborator, true, 2, { name: 'Desk', channels: 2, codec: 'opus', profile: 'collaborator' }],
		[{}, false, 1, { name: '', channels: 1, codec: 'opus', profile: 'collaborator' }],
		[{ codec: 'pcm-i16' }, false, 8, { name: '', channels: 8, codec: 'pcm-i16', profile: 'collaborator' }]
	])('%j with dashboard input %j and %j channels', (data, available, channels, expected) => {
		expect(webRtcIdentity(data, available, nodeName(data), channels)).toEqual(expected);
	});

	it('takes a chosen codec and profile over the effective ones, and dashboard input always sends one pcm-i16 channel', () => {
		expect(webRtcIdentity(collaborator, false, 'Desk', 4, 'pcm-f32')).toEqual({ name: 'Desk', channels: 4, codec: 'pcm-f32', profile: 'collaborator' });
		expect(webRtcIdentity(collaborator, true, 'Desk', 4, 'opus', 'dashboard-input')).toEqual({ name: 'Desk', channels: 1, codec: 'pcm-i16', profile: 'dashboard-input' });
	});

	it('announces a stored dashboard-input node as collaborator first, then as dashboard input once it is available', () => {
		const inputs = 2;
		const shown = webRtcIdentity(dashboard, false, 'Stage', inputs);
		const answered = availabilityOutcome(dashboard, inputs, { enabled: true, reason: null });
		expect([shown, answered.identity]).toEqual([
			{ name: 'Stage', channels: 2, codec: 'pcm-f32', profile: 'collaborator' },
			{ name: 'Stage', channels: 1, codec: 'pcm-i16', profile: 'dashboard-input' }
		]);
		expect(answered).toMatchObject({ available: true, message: '', patch: null });
	});
});

describe('availability check', () => {
	it.each([
		// answer, failure, message
		[{ enabled: false, reason: 'Not enabled for this environment or account.' }, null, 'Not enabled for this environment or account.'],
		[{ enabled: false, reason: null }, null, 'Dashboard input is disabled.'],
		[{ enabled: false }, null, 'Dashboard input is disabled.'],
		[null, 'audio stream error: sign in first', 'audio stream error: sign in first']
	])('%j (failure %j) turns a stored dashboard-input node back to collaborator', (answer, failure, message) => {
		const outcome = availabilityOutcome(dashboard, 3, answer, failure);
		expect(outcome.available).toBe(false);
		expect(outcome.message).toBe(message);
		expect(outcome.patch).toEqual({ profile: 'collaborator', codec: 'pcm-f32', collaboratorCodec: 'pcm-f32', channels: 3 });
		expect(outcome.identity).toEqual({ name: 'Stage', channels: 3, codec: 'pcm-f32', profile: 'collaborator' });
	});

	it('leaves a collaborator node alone when dashboard input is unavailable', () => {
		expect(availabilityOutcome(collaborator, 2, { enabled: false, reason: null })).toEqual({
			available: false,
			message: 'Dashboard input is disabled.',
			patch: null,
			identity: null
		});
	});
});

describe('channel counts', () => {
	it.each([
		[[], 1],
		[['ch1'], 1],
		[['ch2', 'ch5', null], 5],
		[['sidechain', 'mixed'], 1],
		[['ch300'], 255]
	])('inputs %j count %j', (handles, count) => {
		expect(inputChannelCount(handles)).toBe(count);
	});

	it.each([
		['collaborator', 4, 4],
		['collaborator', 0, 1],
		['collaborator', 999, 255],
		['dashboard-input', 4, 1]
	])('%s with %j inputs sends %j', (profile, inputs, sent) => {
		expect(sentChannels(profile, inputs)).toBe(sent);
	});
});

describe('room codes', () => {
	it.each([
		// typed, complete, sent, a code of the core's form once sent
		['ab12cd', true, 'AB12CD', true],
		['  ab12cd  ', true, 'AB12CD', true],
		['ab12c', false, 'AB12C', false],
		['  ab12c ', false, 'AB12C', false],
		['', false, '', false],
		['ab-12c', true, 'AB-12C', false],
		['ÄB12CD', true, 'ÄB12CD', false]
	])('%j', (typed, complete, sent, wellFormed) => {
		expect(joinCodeComplete(typed)).toBe(complete);
		expect(normalizeRoomCode(typed)).toBe(sent);
		expect(isRoomCode(normalizeRoomCode(typed))).toBe(wellFormed);
	});
});

describe('peers', () => {
	it('labels a peer by its name or the first 10 characters of its id, and counts its channels from 0', () => {
		expect(peerLabel({ peerId: 'k3x9w2m8q1z7v5b4n6c0d2f8', name: '' })).toBe('k3x9w2m8q1');
		expect(peerLabel({ peerId: 'k3x9w2m8q1z7v5b4n6c0d2f8', name: '<b>Ann</b>' })).toBe('<b>Ann</b>');
		expect(peerChannelIndices(3)).toEqual([0, 1, 2]);
		expect(peerChannelIndices(0)).toEqual([]);
		expect(peerChannelIndices(-2)).toEqual([]);
		expect(peerChannelIndices(1000)).toHaveLength(255);
		expect(peerChannelIndices('2')).toEqual([]);
	});

	it.each([
		['peer:abc', true],
		['peer:abc:0', true],
		['peer:abc:12', true],
		['peer:abcd', false],
		['peer:abcd:0', false],
		['peer:ab', false],
		['mixed', false],
		['ch1', false],
		[null, false]
	])('handle %j belongs to peer abc: %j', (handle, belongs) => {
		expect(isPeerHandle(handle, 'abc')).toBe(belongs);
	});

	it.each<[SessionStateRecord, ReturnType<typeof restoredSession>]>([
		[{ phase: 'idle', roomCode: null, peers: [], reconnecting: false }, null],
		[{ phase: 'joining', roomCode: null, peers: [], reconnecting: false }, { phase: 'joining', roomCode: '', peers: [] }],
		[
			{
				phase: 'hosting',
				roomCode: 'Q7K2ZP',
				peers: [
					{ peerId: 'a', muted: true, name: 'Ann', channels: [0, 1] },
					{ peerId: 'b', muted: false, name: '', channels: [] }
				],
				reconnecting: false
			},
			{
				phase: 'hosting',
				roomCode: 'Q7K2ZP',
				peers: [
					{ peerId: 'a', muted: true, name: 'Ann', channels: [0, 1] },
					{ peerId: 'b', muted: false, name: '', channels: [] }
				]
			}
		]
	])('session state %j restores %j', (reply, restored) => {
		expect(restoredSession(reply)).toEqual(restored);
	});

	it.each<[SessionStateRecord, boolean]>([
		[{ phase: 'hosting', roomCode: 'Q7K2ZP', peers: [], reconnecting: true }, true],
		[{ phase: 'hosting', roomCode: 'Q7K2ZP', peers: [], reconnecting: false }, false],
		[{ phase: 'joining', roomCode: null, peers: [], reconnecting: true }, false]
	])('session state %j shows a reconnecting room: %j', (reply, shown) => {
		expect(hostReconnecting(reply)).toBe(shown);
	});
});

describe('stats', () => {
	it('rebuilds the quality map from each answer, smoothing loss per peer and dropping peers the answer misses', () => {
		const trackers = new Map<string, LossTracker>();
		const first = rebuildQuality({ a: { pingMs: 40, packets: 90, lost: 10 }, b: { pingMs: 0, packets: 50, lost: 0 } }, trackers);
		expect(Object.fromEntries(first)).toEqual({ a: { ping: 40, loss: 0.1 }, b: { ping: 0, loss: 0 } });
		const second = rebuildQuality({ a: { pingMs: 55, packets: 190, lost: 10 } }, trackers);
		expect([...second.keys()]).toEqual(['a']);
		expect(second.get('a')!.ping).toBe(55);
		expect(second.get('a')!.loss).toBeCloseTo(0.07, 10);
		expect(rebuildQuality({}, trackers).size).toBe(0);
	});

	it.each([
		[0, '--'],
		[null, '--'],
		[42, '42ms']
	])('%j milliseconds read %j', (ms, text) => {
		expect(millisecondsText(ms)).toBe(text);
	});
});
