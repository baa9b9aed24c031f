// The WebRTC node's pure rules: the identity it announces (name, channel count, wire codec, profile), the
// outcome of the dashboard-input availability check, room codes as typed and as sent, the session a core
// still holds, peers from the events and the stats, and the handles a peer's cables leave from.
import type { PeerStatsRecord, RemoteInputStatus, SessionStateRecord } from '$lib/backend/types';
import type { NodeData } from '$lib/nodes/nodeDataDefaults';
import { parseChannelHandle } from '$lib/nodes/channels';
import { codecForProfile, normalizeWebRtcProfile, type WebRtcProfileFields } from '$lib/nodes/webRtcProfile';
import { LossTracker } from './network';

export const DASHBOARD_INPUT = 'dashboard-input';
export const ROOM_CODE_LENGTH = 6;
export const MAX_WEBRTC_CHANNELS = 255;
export const HOST_LEFT = 'Host left the room';
export const CHECKING_AVAILABILITY = 'Checking dashboard input availability…';

export type RoomPhase = 'idle' | 'hosting' | 'joining';

export interface WebRtcNodeData {
	name?: unknown;
	profile?: unknown;
	codec?: unknown;
	collaboratorCodec?: unknown;
	opusBitrate?: unknown;
	opusApplication?: unknown;
	channels?: unknown;
}

/** What `webrtcSetIdentity` is told, beside the node id and the Opus settings. */
export interface WebRtcIdentity {
	name: string;
	channels: number;
	codec: string;
	profile: string;
}

export interface WebRtcPeer {
	peerId: string;
	muted: boolean;
	name: string;
	/** Channel indices 0..n-1. */
	channels: number[];
}

/** The input channel count: the highest "ch<N>" among the incoming cables, 1 at least, 255 at most. */
export function inputChannelCount(targetHandles: readonly (string | null | undefined)[]): number {
	let highest = 1;
	for (const handle of targetHandles) highest = Math.max(highest, parseChannelHandle(handle) ?? 0);
	return Math.min(highest, MAX_WEBRTC_CHANNELS);
}

/** The channels this device sends: 1 under dashboard input, else the input channel count. */
export const sentChannels = (profile: string, inputCount: number): number =>
	profile === DASHBOARD_INPUT ? 1 : Math.min(Math.max(1, inputCount), MAX_WEBRTC_CHANNELS);

/** The consistent profile and codec fields for the data with dashboard input available or not. */
export const effectiveProfile = (data: WebRtcNodeData, dashboardAvailable: boolean): WebRtcProfileFields =>
	normalizeWebRtcProfile(data, dashboardAvailable);

/** The identity sent for a name and channel count, by default under the data's effective codec and profile. */
export function webRtcIdentity(
	data: WebRtcNodeData,
	dashboardAvailable: boolean,
	name: string,
	channels: number,
	codec?: string,
	profile?: string
): WebRtcIdentity {
	const effective = effectiveProfile(data, dashboardAvailable);
	const chosenProfile = profile ?? effective.profile;
	return {
		name,
		channels: chosenProfile === DASHBOARD_INPUT ? 1 : channels,
		codec: codecForProfile(chosenProfile, codec ?? effective.codec),
		profile: chosenProfile
	};
}

export const nodeName = (data: WebRtcNodeData): string => (typeof data.name === 'string' ? data.name : '');

/** The dashboard-input check's answer (or failure text) as the node takes it. */
export interface AvailabilityOutcome {
	available: boolean;
	/** The note under the profile select; empty when available. */
	message: string;
	/** Fields written into the node data (a stored dashboard-input node turned back), or null. */
	patch: NodeData | null;
	/** The identity sent afterwards, or null when none is. */
	identity: WebRtcIdentity | null;
}

export function availabilityOutcome(
	data: WebRtcNodeData,
	inputCount: number,
	answer: RemoteInputStatus | null,
	failure: string | null = null
): AvailabilityOutcome {
	if (failure === null && answer?.enabled === true) {
		return { available: true, message: '', patch: null, identity: webRtcIdentity(data, true, nodeName(data), inputCount) };
	}
	const message = failure ?? (answer?.reason ? answer.reason : 'Dashboard input is disabled.');
	if (data.profile !== DASHBOARD_INPUT) return { available: false, message, patch: null, identity: null };
	const patch = { ...normalizeWebRtcProfile(data, false), channels: Math.min(inputCount, MAX_WEBRTC_CHANNELS) };
	return { available: false, message, patch, identity: webRtcIdentity({ ...data, ...patch }, false, nodeName(data), patch.channels) };
}

/** A typed room code as it is sent: without surrounding white space, in upper case. */
export const normalizeRoomCode = (text: string): string => text.trim().toUpperCase();

/** Whether the join button may be pressed: six characters or more once the white space around is gone. */
export const joinCodeComplete = (text: string): boolean => text.trim().length >= ROOM_CODE_LENGTH;

/** A room code as the core makes them: six of A-Z and 0-9. */
export const isRoomCode = (text: string): boolean => /^[A-Z0-9]{6}$/.test(text);

export const peerChannelIndices = (count: unknown): number[] => {
	const n = typeof count === 'number' && Number.isFinite(count) ? Math.min(Math.max(0, Math.floor(count)), MAX_WEBRTC_CHANNELS) : 0;
	return Array.from({ length: n }, (_, i) => i);
};

/** The name shown for a peer: its announced name, or the first 10 characters of its id. */
export const peerLabel = (peer: Pick<WebRtcPeer, 'peerId' | 'name'>): string => peer.name || peer.peerId.slice(0, 10);

/** The room a core still holds for the node, or null when it holds none. */
export function restoredSession(reply: SessionStateRecord): { phase: RoomPhase; roomCode: string; peers: WebRtcPeer[] } | null {
	if (reply.phase === 'idle') return null;
	const peers = reply.peers.map(({ peerId, muted, name, channels }) => ({ peerId, muted, name, channels: [...channels] }));
	return { phase: reply.phase, roomCode: reply.roomCode ?? '', peers };
}

/** Shown while a hosted room has lost the signalling service: its guests still hear it, new ones cannot join yet. */
export const RECONNECTING = 'Reconnecting to the signalling service…';

/** Whether a session state says the room it hosts is reconnecting to the signalling service. */
export const hostReconnecting = (reply: SessionStateRecord): boolean => reply.phase === 'hosting' && reply.reconnecting;

/** Whether a cable's source handle belongs to the peer: "peer:<id>" or "peer:<id>:<n>". */
export function isPeerHandle(handle: string | null | undefined, peerId: string): boolean {
	if (typeof handle !== 'string') return false;
	return handle === `peer:${peerId}` || handle.startsWith(`peer:${peerId}:`);
}

export interface PeerQuality {
	ping: number;
	loss: number;
}

/**
 * The quality map rebuilt from one `webrtcPeerStats` answer: every peer of the answer updates its tracker (made
 * on first sight with weight 0.3) and gets its ping and smoothed loss; peers missing from it have no entry.
 */
export function rebuildQuality(reply: PeerStatsRecord, trackers: Map<string, LossTracker>): Map<string, PeerQuality> {
	const quality = new Map<string, PeerQuality>();
	for (const [peerId, stats] of Object.entries(reply)) {
		let tracker = trackers.get(peerId);
		if (!tracker) trackers.set(peerId, (tracker = new LossTracker(0.3)));
		quality.set(peerId, { ping: stats.pingMs, loss: tracker.update(stats.packets, stats.lost) });
	}
	return quality;
}

/** "<n>ms", or "--" for none or 0. */
export const millisecondsText = (ms: number | null | undefined): string => (ms ? `${ms}ms` : '--');
