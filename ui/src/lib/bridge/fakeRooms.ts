// WebRTC rooms of the in-page fake core, with the real core's reply and event shapes: one session per node
// (idle, hosting, joining), six-character codes, a guest joining a room another node of the page hosts (both
// told "audio://webrtc_connected" and each other's "audio://webrtc_meta"), the refusal texts of the join task as
// "audio://webrtc_error", a host leaving that drops its guests, and per-peer figures a test sets. Peer ids are
// 24 characters made from the remote node's id, so a test knows them.

export interface FakePeer {
	peerId: string;
	/** The node on the other end, when it is a node of this page. */
	nodeId: string | null;
	muted: boolean;
	name: string;
	channels: number;
	stats: { pingMs: number; packets: number; lost: number };
}

interface Session {
	phase: 'idle' | 'hosting' | 'joining';
	roomCode: string | null;
	passwordHash: string;
	identity: { name: string; channels: number; codec: string; profile: string };
	peers: FakePeer[];
	bufferMs: number;
	/** A hosted room that lost the signalling service, as a test sets it. */
	reconnecting: boolean;
}

type Emit = (event: string, payload: unknown) => void;
type Handler = (args: Record<string, unknown>) => unknown;

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const STREAM = 'audio stream error: ';

/** The peer id under which a node of this page appears to the other members of its room. */
export const fakePeerId = (nodeId: string): string => ('p' + nodeId.toLowerCase().replace(/[^a-z0-9]/g, '') + '0'.repeat(24)).slice(0, 24);

export class FakeRooms {
	readonly sessions = new Map<string, Session>();
	/** What `webrtc_remote_input_status` answers. */
	remoteInput: { enabled: boolean; reason: string | null } = { enabled: false, reason: 'Not enabled for this environment or account.' };

	constructor(private readonly emit: Emit) {}

	private session(nodeId: string): Session {
		let session = this.sessions.get(nodeId);
		if (!session) {
			session = { phase: 'idle', roomCode: null, passwordHash: '', identity: { name: '', channels: 1, codec: 'opus', profile: 'collaborator' }, peers: [], bufferMs: 0, reconnecting: false };
			this.sessions.set(nodeId, session);
		}
		return session;
	}

	/**
	 * Events reach the page after the command's reply, as the real core's peers connect later: on a message
	 * channel's task, which a page test's paused clock does not hold back.
	 */
	private later(event: string, payload: unknown): void {
		this.queued.push([event, payload]);
		if (this.queued.length > 1) return;
		const channel = new MessageChannel();
		channel.port1.onmessage = () => {
			channel.port1.close();
			for (const [name, body] of this.queued.splice(0)) this.emit(name, body);
		};
		channel.port2.postMessage(null);
	}
	private readonly queued: [string, unknown][] = [];

	private hostOf(code: string): [string, Session] | undefined {
		return [...this.sessions].find(([, s]) => s.phase === 'hosting' && s.roomCode === code);
	}

	/** A remote member that is not a node of this page joins the node's room. */
	addPeer(nodeId: string, peerId: string, name = '', channels = 0): void {
		const session = this.session(nodeId);
		session.peers.push({ peerId, nodeId: null, muted: false, name, channels, stats: { pingMs: 0, packets: 0, lost: 0 } });
		this.emit('audio://webrtc_connected', { nodeId, peerId });
		if (name !== '' || channels > 0) this.emit('audio://webrtc_meta', { nodeId, peerId, name, channels });
	}

	/** A remote member leaves on its own. */
	dropPeer(nodeId: string, peerId: string): void {
		const session = this.session(nodeId);
		session.peers = session.peers.filter((p) => p.peerId !== peerId);
		this.emit('audio://webrtc_disconnected', { nodeId, peerId });
	}

	setStats(nodeId: string, peerId: string, stats: FakePeer['stats']): void {
		const peer = this.session(nodeId).peers.find((p) => p.peerId === peerId);
		if (peer) peer.stats = { ...stats };
	}

	setBufferMs(nodeId: string, ms: number): void {
		this.session(nodeId).bufferMs = ms;
	}

	setReconnecting(nodeId: string, reconnecting: boolean): void {
		this.session(nodeId).reconnecting = reconnecting;
	}

	private connect(hostId: string, host: Session, guestId: string, guest: Session): void {
		const pair: [string, Session, string, Session][] = [
			[hostId, host, guestId, guest],
			[guestId, guest, hostId, host]
		];
		for (const [selfId, self, otherId, other] of pair) {
			const peerId = fakePeerId(otherId);
			self.peers.push({ peerId, nodeId: otherId, muted: false, name: other.identity.name, channels: other.identity.channels, stats: { pingMs: 0, packets: 0, lost: 0 } });
			this.later('audio://webrtc_connected', { nodeId: selfId, peerId });
			this.later('audio://webrtc_meta', { nodeId: selfId, peerId, name: other.identity.name, channels: other.identity.channels });
		}
	}

	private leave(nodeId: string): void {
		const session = this.sessions.get(nodeId);
		if (!session) return;
		for (const peer of session.peers) {
			const other = peer.nodeId === null ? undefined : this.sessions.get(peer.nodeId);
			if (!other) continue;
			const self = fakePeerId(nodeId);
			other.peers = other.peers.filter((p) => p.peerId !== self);
			this.later('audio://webrtc_disconnected', { nodeId: peer.nodeId, peerId: self });
		}
		Object.assign(session, { phase: 'idle', roomCode: null, passwordHash: '', peers: [], bufferMs: 0, reconnecting: false });
	}

	readonly handlers: Record<string, Handler> = {
		webrtc_remote_input_status: () => ({ ...this.remoteInput }),
		webrtc_set_identity: (args) => {
			const dashboard = args.profile === 'dashboard-input';
			const channels = Number(args.channels);
			this.session(String(args.nodeId)).identity = {
				name: String(args.name),
				channels: dashboard || channels === 0 ? 1 : Math.min(channels, 255),
				codec: dashboard ? 'pcm-i16' : String(args.codec),
				profile: String(args.profile)
			};
			return null;
		},
		webrtc_create_room: (args) => {
			if (args.profile === 'dashboard-input' && !this.remoteInput.enabled) {
				throw 'invalid graph: Qova Meridian dashboard input is not enabled for this environment or account.';
			}
			const code = Array.from(crypto.getRandomValues(new Uint32Array(6)), (v) => ALPHABET[v % 36]).join('');
			Object.assign(this.session(String(args.nodeId)), { phase: 'hosting', roomCode: code, passwordHash: String(args.passwordHash), reconnecting: false });
			return code;
		},
		webrtc_join_room: (args) => {
			const nodeId = String(args.nodeId);
			const guest = this.session(nodeId);
			Object.assign(guest, { phase: 'joining', roomCode: null });
			const found = this.hostOf(String(args.roomCode));
			let refusal: string | null = null;
			if (!found) refusal = 'room not found';
			else if (found[1].passwordHash !== String(args.passwordHash)) refusal = 'wrong password';
			if (refusal !== null) this.later('audio://webrtc_error', { nodeId, error: `${STREAM}signaling: ${refusal}` });
			else this.connect(found![0], found![1], nodeId, guest);
			return null;
		},
		webrtc_leave_room: (args) => {
			this.leave(String(args.nodeId));
			return null;
		},
		webrtc_session_state: (args) => {
			const session = this.sessions.get(String(args.nodeId));
			if (!session) return { phase: 'idle', roomCode: null, peers: [], reconnecting: false };
			return {
				phase: session.phase,
				roomCode: session.phase === 'hosting' ? session.roomCode : null,
				peers: session.peers.map((p) => ({ peerId: p.peerId, muted: p.muted, name: p.name, channels: Array.from({ length: p.channels }, (_, i) => i) })),
				reconnecting: session.phase === 'hosting' && session.reconnecting
			};
		},
		webrtc_disconnect_peer: (args) => {
			const session = this.sessions.get(String(args.nodeId));
			if (!session) throw `invalid graph: no session for ${args.nodeId}`;
			session.peers = session.peers.filter((p) => p.peerId !== args.peerId);
			return null;
		},
		webrtc_set_peer_muted: (args) => {
			const peer = this.sessions.get(String(args.nodeId))?.peers.find((p) => p.peerId === args.peerId);
			if (peer) peer.muted = args.muted === true;
			return null;
		},
		webrtc_buffer_ms: (args) => this.sessions.get(String(args.nodeId))?.bufferMs ?? 0,
		webrtc_peer_stats: (args) =>
			Object.fromEntries((this.sessions.get(String(args.nodeId))?.peers ?? []).map((p) => [p.peerId, { ...p.stats }])),
		webrtc_peer_pings: (args) =>
			Object.fromEntries((this.sessions.get(String(args.nodeId))?.peers ?? []).map((p) => [p.peerId, p.stats.pingMs]))
	};
}

/** The commands FakeRooms answers. */
export const fakeRoomCommands: readonly string[] = Object.keys(new FakeRooms(() => {}).handlers);
