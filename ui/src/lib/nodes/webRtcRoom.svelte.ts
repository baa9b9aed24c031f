// The WebRTC node's room as the panel shows it: whether dashboard input is available, the room phase and code,
// the typed join code and passwords, the peers from the session's events with their link quality every 2 s,
// and the identity (name, channels, codec, profile) announced to the core. The room itself lives in the core
// and outlives the panel: a panel shown again picks it up (`show`), one that goes away only stops listening
// (`dispose`). The panel renders the fields and calls the actions; it tells the room how many channels it
// sends (`syncChannels`) whenever the profile or the wired inputs change that count.
import { untrack } from 'svelte';
import { backend } from '$lib/backend/backend';
import { webrtcHashPassword } from '$lib/backend/passwordHash';
import type { PeerStatsRecord, RemoteInputStatus, SessionStateRecord } from '$lib/backend/types';
import { errorText } from '$lib/utils/errorText';
import { windowTimers, type Timers } from '$lib/utils/timers';
import { LossTracker } from '$lib/utils/network';
import {
	availabilityOutcome,
	CHECKING_AVAILABILITY,
	DASHBOARD_INPUT,
	effectiveProfile,
	HOST_LEFT,
	hostReconnecting,
	nodeName,
	normalizeRoomCode,
	peerChannelIndices,
	rebuildQuality,
	restoredSession,
	sentChannels,
	webRtcIdentity,
	type PeerQuality,
	type RoomPhase,
	type WebRtcIdentity,
	type WebRtcPeer
} from '$lib/utils/webrtc';
import type { KindData, NetCodec, WebRtcProfile } from './nodeDataDefaults';
import { switchWebRtcProfile, type WebRtcProfileFields } from './webRtcProfile';

export const PEER_STATS_MS = 2000;
export const COPIED_MS = 1500;

type WebRtcData = KindData<'webRtcCollaborator'>;
type Unlisten = () => void;

/** What the room needs of its node: the data of this moment, the wired input count, writing and cable removal. */
export interface RoomHost {
	data(): WebRtcData;
	inputCount(): number;
	write(patch: Partial<WebRtcData>): void;
	/** Deletes the cables that leave these peers' handles. */
	removePeerEdges(peerIds: string[]): void;
}

/** The commands, events and timers the room uses; the facade and the window's unless a test hands in others. */
export interface RoomDeps extends Timers {
	setIdentity(nodeId: string, identity: WebRtcIdentity, opusBitrate: number, opusApplication: string): Promise<unknown>;
	remoteInputStatus(): Promise<RemoteInputStatus>;
	sessionState(nodeId: string): Promise<SessionStateRecord>;
	hashPassword(password: string): Promise<string>;
	createRoom(nodeId: string, opusBitrate: number, opusApplication: string, profile: string, passwordHash: string): Promise<string>;
	joinRoom(nodeId: string, roomCode: string, opusBitrate: number, opusApplication: string, passwordHash: string): Promise<unknown>;
	leaveRoom(nodeId: string): Promise<unknown>;
	setPeerMuted(nodeId: string, peerId: string, muted: boolean): Promise<unknown>;
	disconnectPeer(nodeId: string, peerId: string): Promise<unknown>;
	bufferMs(nodeId: string): Promise<number>;
	peerStats(nodeId: string): Promise<PeerStatsRecord>;
	onConnected(callback: (payload: { nodeId: string; peerId: string }) => void): Promise<Unlisten>;
	onDisconnected(callback: (payload: { nodeId: string; peerId: string }) => void): Promise<Unlisten>;
	onError(callback: (payload: { nodeId: string; error: string }) => void): Promise<Unlisten>;
	onMeta(callback: (payload: { nodeId: string; peerId: string; name: string; channels: number }) => void): Promise<Unlisten>;
	writeClipboard(text: string): Promise<void>;
}

const facadeDeps: RoomDeps = {
	setIdentity: (nodeId, { name, channels, codec, profile }, opusBitrate, opusApplication) =>
		backend.webrtcSetIdentity(nodeId, name, channels, codec, profile, opusBitrate, opusApplication),
	remoteInputStatus: backend.webrtcRemoteInputStatus,
	sessionState: backend.webrtcSessionState,
	hashPassword: webrtcHashPassword,
	createRoom: backend.webrtcCreateRoom,
	joinRoom: backend.webrtcJoinRoom,
	leaveRoom: backend.webrtcLeaveRoom,
	setPeerMuted: backend.webrtcSetPeerMuted,
	disconnectPeer: backend.webrtcDisconnectPeer,
	bufferMs: backend.webrtcBufferMs,
	peerStats: backend.webrtcPeerStats,
	onConnected: backend.onWebrtcConnected,
	onDisconnected: backend.onWebrtcDisconnected,
	onError: backend.onWebrtcError,
	onMeta: backend.onWebrtcMeta,
	writeClipboard: (text) => navigator.clipboard.writeText(text),
	...windowTimers
};

/** The profile helpers' fields as node data: texts they took from the data or from their own constants. */
const profileData = (fields: WebRtcProfileFields) => fields as Pick<WebRtcData, 'profile' | 'codec' | 'collaboratorCodec'>;

export class WebRtcRoom {
	private readonly nodeId: string;
	private readonly host: RoomHost;
	private readonly deps: RoomDeps;

	availabilityChecked = $state(false);
	dashboardAvailable = $state(false);
	availabilityMessage = $state(CHECKING_AVAILABILITY);
	phase = $state<RoomPhase>('idle');
	roomCode = $state('');
	joinCode = $state('');
	hostPassword = $state('');
	joinPassword = $state('');
	busy = $state(false);
	error = $state('');
	peers = $state.raw<WebRtcPeer[]>([]);
	quality = $state.raw(new Map<string, PeerQuality>());
	bufferMs = $state(0);
	copied = $state(false);
	/** A hosted room that lost the signalling service and reconnects by itself (read every 2 s while hosting). */
	reconnecting = $state(false);

	/** The profile and codec in effect: a stored dashboard input counts as a collaborator until it is available. */
	readonly effective: WebRtcProfileFields;
	readonly dashboard: boolean;
	readonly codec: NetCodec;
	/** A stored dashboard input waits for the availability check before its profile or a room may change. */
	readonly pending: boolean;
	/** The channels this device sends under the profile in effect and the wired inputs. */
	readonly sentCount: number;

	private readonly trackers = new Map<string, LossTracker>();
	private stopStatsTimer: (() => void) | null = null;
	private stopReconnectPoll: (() => void) | null = null;
	private statsRound = 0;
	private listening: Unlisten[] = [];
	private cancelCopied: (() => void) | null = null;
	private shown = false;

	constructor(nodeId: string, host: RoomHost, deps: RoomDeps = facadeDeps) {
		this.nodeId = nodeId;
		this.host = host;
		this.deps = deps;
		this.effective = $derived(effectiveProfile(host.data(), this.dashboardAvailable));
		this.dashboard = $derived(this.effective.profile === DASHBOARD_INPUT);
		this.codec = $derived(profileData(this.effective).codec);
		this.pending = $derived(!this.availabilityChecked && host.data().profile === DASHBOARD_INPUT);
		this.sentCount = $derived(sentChannels(this.effective.profile, host.inputCount()));
	}

	private get opusBitrate(): number {
		return this.host.data().opusBitrate ?? 96000;
	}

	private get opusApplication(): string {
		return this.host.data().opusApplication ?? 'voip';
	}

	/**
	 * The panel is shown: the identity as a collaborator would send it, the dashboard-input check, the room the
	 * core still holds, and the session's peer events.
	 */
	show(): void {
		this.shown = true;
		const data = this.host.data();
		this.sendIdentity(nodeName(data), this.host.inputCount());
		const settle = (answer: RemoteInputStatus | null, failure: string | null) => {
			if (!this.shown) return;
			const outcome = availabilityOutcome(this.host.data(), this.host.inputCount(), answer, failure);
			this.dashboardAvailable = outcome.available;
			this.availabilityMessage = outcome.message;
			if (outcome.patch) this.host.write(outcome.patch as Partial<WebRtcData>);
			if (outcome.identity) this.announce(outcome.identity);
			this.availabilityChecked = true;
		};
		this.deps.remoteInputStatus().then(
			(answer) => settle(answer, null),
			(failure) => settle(null, errorText(failure))
		);
		this.deps
			.sessionState(this.nodeId)
			.then((reply) => {
				this.reconnecting = hostReconnecting(reply);
				return restoredSession(reply);
			}, () => null)
			.then((session) => {
				if (!this.shown || !session) return;
				this.phase = session.phase;
				this.roomCode = session.roomCode;
				this.peers = session.peers;
				if (this.peers.length > 0) this.startStats();
				if (this.phase === 'hosting') this.startReconnectPoll();
			});
		this.listen();
	}

	/** The panel goes away: statistics and events stop; the room stays with the core. */
	dispose(): void {
		this.shown = false;
		this.stopStats();
		this.stopReconnecting();
		this.cancelCopied?.();
		for (const stop of this.listening) stop();
		this.listening = [];
	}

	/** Writes and announces the channels sent when they differ from the node's (the profile or the inputs changed). */
	syncChannels(count: number): void {
		untrack(() => {
			const data = this.host.data();
			if (count === data.channels) return;
			this.host.write({ channels: count });
			this.sendIdentity(nodeName(data), count);
		});
	}

	chooseName(text: string): string {
		this.host.write({ name: text });
		this.sendIdentity(text, this.host.inputCount());
		return text;
	}

	chooseCodec(codec: NetCodec): void {
		this.host.write({ codec, collaboratorCodec: codec });
		const profile = this.effective.profile;
		this.sendIdentity(nodeName(this.host.data()), sentChannels(profile, this.host.inputCount()), codec, profile);
	}

	chooseProfile(profile: WebRtcProfile): void {
		const fields = switchWebRtcProfile(this.host.data(), profile);
		const channels = sentChannels(profile, this.host.inputCount());
		this.host.write({ ...profileData(fields), channels });
		this.sendIdentity(nodeName(this.host.data()), channels, fields.codec, profile);
	}

	async createRoom(): Promise<void> {
		this.busy = true;
		this.error = '';
		try {
			const hash = await this.deps.hashPassword(this.hostPassword);
			this.roomCode = await this.deps.createRoom(this.nodeId, this.opusBitrate, this.opusApplication, this.effective.profile, hash);
			this.phase = 'hosting';
			this.startReconnectPoll();
		} catch (failure) {
			this.error = errorText(failure);
		} finally {
			this.busy = false;
		}
	}

	async joinRoom(): Promise<void> {
		this.busy = true;
		this.error = '';
		try {
			const hash = await this.deps.hashPassword(this.joinPassword);
			await this.deps.joinRoom(this.nodeId, normalizeRoomCode(this.joinCode), this.opusBitrate, this.opusApplication, hash);
			this.phase = 'joining';
			// A peer that connected before the reply came has ended the wait already.
			if (this.peers.length > 0) this.busy = false;
		} catch (failure) {
			this.error = errorText(failure);
			this.busy = false;
		}
	}

	/** Leaves (or destroys) the room and forgets it: its peers' cables go, the "mixed" cables stay. */
	async leave(): Promise<void> {
		await this.deps.leaveRoom(this.nodeId).catch(() => {});
		this.host.removePeerEdges(this.peers.map((p) => p.peerId));
		this.stopStats();
		this.stopReconnecting();
		this.bufferMs = 0;
		this.phase = 'idle';
		this.roomCode = this.joinCode = this.hostPassword = this.joinPassword = '';
		this.peers = [];
		this.quality = new Map();
		this.trackers.clear();
		this.error = '';
		this.busy = false;
	}

	async toggleMute(peer: WebRtcPeer): Promise<void> {
		const muted = !peer.muted;
		await this.deps.setPeerMuted(this.nodeId, peer.peerId, muted).catch(() => {});
		this.peers = this.peers.map((p) => (p.peerId === peer.peerId ? { ...p, muted } : p));
	}

	async disconnectPeer(peer: WebRtcPeer): Promise<void> {
		await this.deps.disconnectPeer(this.nodeId, peer.peerId).catch(() => {});
		this.peers = this.peers.filter((p) => p.peerId !== peer.peerId);
		this.host.removePeerEdges([peer.peerId]);
	}

	/** Copies the room code; the copy button says so for 1.5 s once the clipboard took it. */
	async copyCode(): Promise<void> {
		try {
			await this.deps.writeClipboard(this.roomCode);
		} catch {
			return;
		}
		this.copied = true;
		this.cancelCopied?.();
		this.cancelCopied = this.deps.after(() => (this.copied = false), COPIED_MS);
	}

	private announce(identity: WebRtcIdentity): void {
		this.deps.setIdentity(this.nodeId, identity, this.opusBitrate, this.opusApplication).catch(() => {});
	}

	/** The identity under the effective codec and profile unless others are given. */
	private sendIdentity(name: string, channels: number, codec?: string, profile?: string): void {
		this.announce(webRtcIdentity(this.host.data(), this.dashboardAvailable, name, channels, codec, profile));
	}

	private listen(): void {
		const mine = (payload: { nodeId: string }) => payload.nodeId === this.nodeId;
		const subscriptions = [
			this.deps.onConnected((payload) => {
				if (!mine(payload)) return;
				this.busy = false;
				if (!this.peers.some((p) => p.peerId === payload.peerId)) this.peers = [...this.peers, { peerId: payload.peerId, muted: false, name: '', channels: [] }];
				this.startStats();
			}),
			this.deps.onDisconnected((payload) => {
				if (!mine(payload)) return;
				this.peers = this.peers.filter((p) => p.peerId !== payload.peerId);
				this.host.removePeerEdges([payload.peerId]);
				if (this.phase === 'joining' && this.peers.length === 0) {
					this.stopStats();
					this.phase = 'idle';
					this.error = HOST_LEFT;
				}
			}),
			this.deps.onError((payload) => {
				if (!mine(payload)) return;
				this.error = payload.error;
				this.busy = false;
				this.phase = 'idle';
				this.stopReconnecting();
			}),
			this.deps.onMeta((payload) => {
				if (!mine(payload)) return;
				this.peers = this.peers.map((p) =>
					p.peerId === payload.peerId ? { ...p, name: String(payload.name ?? ''), channels: peerChannelIndices(payload.channels) } : p
				);
			})
		];
		for (const subscribing of subscriptions)
			subscribing.then(
				(stop) => (this.shown ? this.listening.push(stop) : stop()),
				() => {}
			);
	}

	/**
	 * While hosting, the session state every 2 s: a room that lost the signalling service keeps hosting its guests
	 * and reconnects by itself, which the panel shows instead of taking the room for ended.
	 */
	private startReconnectPoll(): void {
		if (this.stopReconnectPoll) return;
		this.stopReconnectPoll = this.deps.every(() => {
			this.deps.sessionState(this.nodeId).then(
				(reply) => {
					if (this.phase === 'hosting' && this.stopReconnectPoll) this.reconnecting = hostReconnecting(reply);
				},
				() => {}
			);
		}, 2000);
	}

	private stopReconnecting(): void {
		this.stopReconnectPoll?.();
		this.stopReconnectPoll = null;
		this.reconnecting = false;
	}

	/** The 2 s statistics: the receive buffer, then each peer's ping and smoothed loss. */
	private startStats(): void {
		if (this.stopStatsTimer !== null || !this.shown) return;
		const round = ++this.statsRound;
		this.stopStatsTimer = this.deps.every(async () => {
			if (this.peers.length === 0) return;
			const depth = await this.deps.bufferMs(this.nodeId).catch(() => 0);
			if (round !== this.statsRound) return;
			this.bufferMs = typeof depth === 'number' && Number.isFinite(depth) ? depth : 0;
			const stats = await this.deps.peerStats(this.nodeId).catch(() => ({}));
			if (round === this.statsRound) this.quality = rebuildQuality(stats, this.trackers);
		}, PEER_STATS_MS);
	}

	private stopStats(): void {
		this.statsRound++;
		this.stopStatsTimer?.();
		this.stopStatsTimer = null;
	}
}
