// Records the core sends to the front-end (command replies and event payloads) as the front-end reads them.

export interface AuthUser {
	id: string;
	name?: string | null;
	email?: string | null;
	avatarUrl?: string | null;
}
export interface AuthOrganization {
	id: string;
	name: string;
	slug?: string;
}
export interface AuthTeam {
	id: string;
	name: string;
	role?: string;
}
export type AuthPhase = 'signed_out' | 'authorizing' | 'signed_in' | 'update_required' | 'error';
export interface AuthStatus {
	phase: AuthPhase;
	user?: AuthUser | null;
	organization?: AuthOrganization | null;
	teams: AuthTeam[];
	selectedTeamId?: string | null;
	errorCode?: string | null;
	message?: string | null;
	action?: { label: string; url: string } | null;
}

export interface AudioDeviceInfo {
	id: string;
	name: string;
	kind: string;
}
export interface DeviceFormat {
	sampleRate: number;
	channels: number;
	sampleFormat: string;
}
export interface DeviceVolume {
	scalar: number;
	db: number;
}
export interface AudioApplication {
	bundleId: string;
	name: string;
	icon?: string | null;
}
export interface CapturePermission {
	kind: string;
	state: string;
}

export type AudioStateEvent =
	| { kind: 'started'; pipelineId: string }
	| { kind: 'stopped' }
	| { kind: 'error'; message: string; nodeId?: string };

export interface GraphSpec {
	nodes: unknown[];
	edges: unknown[];
}

/** One entry of the native log ring (get_logs). */
export interface LogEntry {
	at: number | string;
	level: string;
	target: string;
	message: string;
}

/** A native crash: a line of the crash log (take_crash_reports) or the "error://panic" payload. */
export interface CrashRecord {
	message?: string;
	backtrace?: string;
	thread?: string;
	ts?: number | string;
	version?: string;
}

/** The diagnostics service's receipt for submit_debug_logs. */
export interface DebugSubmissionResult {
	ok: boolean;
	id: string;
	receivedAt: string;
	key: string;
}

/** What check_for_updates finds: the update's version and notes, and what the updater needs to install it. */
export interface UpdateMetadata {
	version: string;
	currentVersion?: string;
	rid?: number;
	body?: string | null;
	/** The notes of the release on the project's releases endpoint, as the core read them; null when unreadable. */
	releaseNotes?: string | null;
	[key: string]: unknown;
}

/** "audio://meter": one level-meter tap's readings, one element per channel. */
export interface MeterEvent {
	nodeId: string;
	peaks: number[];
	rms: number[];
}

/** "audio://lufs": one loudness tap's readings (null where a reading is not defined yet). */
export interface LufsEvent {
	nodeId: string;
	momentary: number | null;
	shortterm: number | null;
	integrated: number | null;
	tpL: number | null;
	tpR: number | null;
	lra: number | null;
	rms: number | null;
	noiseFloor: number | null;
	samplePeak: number | null;
	dcOffset: number | null;
	correlation: number | null;
	clips: number;
}

/** "audio://gr": a gain-reduction tap's reduction as a linear factor. */
export interface GainReductionEvent {
	nodeId: string;
	grLin: number | null;
}

/** "audio://scope": the samples a scope tap collected since the last tick, one array per channel (a Float32Array
 *  each from the desktop shell, which hands the page the samples' bytes; plain numbers from the other connections). */
export interface ScopeEvent {
	nodeId: string;
	channels: number;
	data: ArrayLike<number>[];
	sampleRate: number;
}

/** "audio://audio_file_progress". */
export interface AudioFileProgressEvent {
	nodeId: string;
	frames: number;
	totalFrames: number;
	sampleRate: number;
	channels: number;
	stopped: boolean;
	paused: boolean;
	/** With `stopped`: the file failed while playing (the engine's error text). */
	error?: string;
}

/** "audio://recorder_progress"; `stopped` at the end, `error` when the recorder could not start. */
export interface RecorderProgressEvent {
	nodeId: string;
	frames: number;
	sampleRate: number;
	stopped?: boolean;
	error?: string;
}

/** One entry of scan_plugins. */
export interface PluginDescriptor {
	uid: string;
	format: 'clap' | 'vst3';
	path: string;
	pluginId: string;
	name: string;
	vendor: string;
	version: string;
}

/** One parameter of get_plugin_params; a number the plug-in reports as not finite arrives as null. */
export interface PluginParamRecord {
	id: number;
	name: string;
	min: number | null;
	max: number | null;
	default: number | null;
	value: number | null;
	stepped: boolean;
	readOnly: boolean;
}

/** plugin_status: the path of the instance the running engine loaded for the node (null: none) and its editor. */
export interface PluginStatus {
	path: string | null;
	hasEditor: boolean;
}

export interface TtsLanguage {
	code: string;
	label: string;
}

/** One event of tts_events. */
export interface TtsEvent {
	id: string;
	name: string;
	languages: TtsLanguage[];
	provider: string | null;
	isLive: boolean;
	ready: boolean;
	readinessMessage: string | null;
	defaultLanguage: string | null;
}

/** tts_stream_status and the "audio://tts_status" payload: one event and language's stream. */
export interface TtsStreamStatus {
	eventId: string;
	language: string;
	state: 'idle' | 'connecting' | 'streaming' | 'error' | string;
	provider: string | null;
	message: string | null;
	firstMediaToSourceDspMs: number | null;
	latestOutputJitterDepthMs: number;
	latestOutputJitterTargetMs: number;
	aggregateOutputUnderruns: number;
}

/** virtual_driver_status. */
export interface VirtualDriverStatus {
	supported?: boolean;
	installed: boolean;
	installedVersion?: string | null;
	currentVersion?: string;
	needsUpdate?: boolean;
}

/** webrtc_remote_input_status. */
export interface RemoteInputStatus {
	enabled: boolean;
	reason?: string | null;
}

/** One peer of webrtc_session_state; `channels` lists the channel indices 0..n-1. */
export interface SessionPeerRecord {
	peerId: string;
	muted: boolean;
	name: string;
	channels: number[];
}

/** webrtc_session_state: the room the core holds for a node ("idle" with no room code when it holds none). */
export interface SessionStateRecord {
	phase: 'idle' | 'hosting' | 'joining';
	roomCode: string | null;
	peers: SessionPeerRecord[];
	/** True while a hosted room has lost the signalling service and makes the connection again. */
	reconnecting: boolean;
}

/** webrtc_peer_stats: per peer id, its ping and cumulative packet counters. */
export type PeerStatsRecord = Record<string, { pingMs: number; packets: number; lost: number }>;

/** webrtc_peer_pings: per peer id, its ping in milliseconds. */
export type PeerPingsRecord = Record<string, number>;

/** net_receiver_stats (null while the node has no receiver). */
export interface NetReceiverStatsRecord {
	bytes: number;
	packets: number;
	lost: number;
	channels: number;
	bufferMs: number;
}

/** net_sender_stats (null while the node has no sender). */
export interface NetSenderStatsRecord {
	bytes: number;
	packets: number;
}
