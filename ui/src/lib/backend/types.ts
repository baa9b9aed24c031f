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
	| { kind: 'error'; message: string };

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

/** "audio://scope": the samples a scope tap collected since the last tick, one array per channel. */
export interface ScopeEvent {
	nodeId: string;
	channels: number;
	data: number[][];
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
}

/** "audio://recorder_progress"; `stopped` at the end, `error` when the recorder could not start. */
export interface RecorderProgressEvent {
	nodeId: string;
	frames: number;
	sampleRate: number;
	stopped?: boolean;
	error?: string;
}
