// The data of a freshly created node of every kind: the one home of node defaults, and the type of each kind's
// data. The editor creates nodes from it, templates and the pipeline document migration merge stored data over it
// (withNodeDefaults). Field names are the engine's record field names; a few fields only the front-end reads
// (noted). The number parameters of the effects are typed from the generated table of the engine (nodeParams).
import type { NodeParamValues } from './nodeParams';

/** Data of a node whose kind is not known here (stored data is read before its kind is checked). */
export type NodeData = Record<string, unknown>;

type Bypassable = { bypassed: boolean };

export type RecordingFormat =
	| { kind: 'wav'; bitDepth: 'i16' | 'i24' | 'f32' }
	| { kind: 'flac'; bitDepth: 'i16' | 'i24'; compression: string }
	| { kind: 'opus'; bitrate: number; application: OpusApplication }
	| { kind: 'mp3'; bitrateKbps: number }
	| { kind: 'aac'; bitrate: number }
	| { kind: 'aiff'; bitDepth: 'i16' | 'i24' };

export type OpusApplication = 'audio' | 'voip' | 'low-delay';
export type NetCodec = 'opus' | 'pcm-f32' | 'pcm-i16';
export type WebRtcProfile = 'collaborator' | 'dashboard-input';
export type PluginFormat = 'clap' | 'vst3';

/** The data of each node kind as a new node holds it; node components may add UI-only fields of their own. */
export interface NodeDataByKind {
	microphone: { deviceId: string | null };
	systemAudio: { excludeCurrentApp: boolean; volume: number };
	appAudio: { bundleId: string | null; volume: number };
	audioFile: { filePath: string | null; loopEnabled: boolean; volume: number; autoStart: boolean };
	tts: { eventId: string | null; language: string | null };
	speaker: { deviceId: string | null };
	fileRecording: { filePath: string | null; format: RecordingFormat; allowOverwrite: boolean; channels: number };
	gain: NodeParamValues<'gain'> & Bypassable;
	/** UI only: the global shortcut (push-to-talk or toggle) and the sound cue played on each change. */
	mute: {
		muted: boolean;
		pushToTalk?: boolean;
		hotkey?: string | null;
		cueEnabled?: boolean;
		cueDeviceId?: string | null;
		cueVolume?: number;
	} & Bypassable;
	channelBalance: NodeParamValues<'channelBalance'> & Bypassable;
	saturator: NodeParamValues<'saturator'> & Bypassable;
	eq: { gainsDb: number[] } & Bypassable;
	levelMeter: Record<string, never>;
	/** UI only: the chosen loudness profile (absent: "free") and its target, written together. */
	lufsMeter: { profile?: string; target: number | null };
	/** UI only: the waveform's segment count. */
	waveform: { segs: number };
	/** UI only: the spectrum display's smoothing. */
	spectrum: { smoothing: number };
	limiter: NodeParamValues<'limiter'> & Bypassable;
	compressor: NodeParamValues<'compressor'> & Bypassable;
	noiseGate: NodeParamValues<'noiseGate'> & Bypassable;
	delay: NodeParamValues<'delay'> & Bypassable;
	reverb: NodeParamValues<'reverb'> & Bypassable;
	noiseSuppressor: NodeParamValues<'noiseSuppressor'> & Bypassable;
	declick: NodeParamValues<'declick'> & Bypassable;
	deEsser: NodeParamValues<'deEsser'> & Bypassable;
	/** UI only: the chosen plug-in's name and vendor, and whether its parameters are shown. */
	plugin: {
		format: PluginFormat | null;
		path: string;
		pluginId: string;
		state: string | null;
		name?: string;
		vendor?: string;
		showParams?: boolean;
	} & Bypassable;
	/** UI only: name (sent through the identity command) and collaboratorCodec. */
	webRtcCollaborator: {
		opusBitrate: number;
		opusApplication: OpusApplication;
		channels: number;
		name: string;
		codec: NetCodec;
		collaboratorCodec: NetCodec;
		profile: WebRtcProfile;
	};
	netReceiver: { port: number; channels: number };
	netSender: { targetIp: string; port: number; channels: number; codec: NetCodec; opusBitrate: number; opusApplication: OpusApplication };
}

export type NodeKind = keyof NodeDataByKind;

/** The data of a node of kind `K`. */
export type KindData<K extends NodeKind> = NodeDataByKind[K];

type DeepReadonly<T> = T extends object ? { readonly [P in keyof T]: DeepReadonly<T[P]> } : T;

export const nodeDataDefaults: DeepReadonly<NodeDataByKind> = deepFreeze<NodeDataByKind>({
	microphone: { deviceId: null },
	systemAudio: { excludeCurrentApp: true, volume: 1 },
	appAudio: { bundleId: null, volume: 1 },
	audioFile: { filePath: null, loopEnabled: false, volume: 1, autoStart: true },
	tts: { eventId: null, language: null },
	speaker: { deviceId: null },
	fileRecording: { filePath: null, format: { kind: 'wav', bitDepth: 'f32' }, allowOverwrite: false, channels: 2 },
	gain: { gainDb: 0, bypassed: false },
	mute: { muted: false, bypassed: false },
	channelBalance: { leftGainDb: 0, rightGainDb: 0, bypassed: false },
	saturator: { thresholdDb: -0.3, driveDb: 0, bypassed: false },
	eq: { gainsDb: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], bypassed: false },
	levelMeter: {},
	lufsMeter: { target: -14 },
	waveform: { segs: 4 },
	spectrum: { smoothing: 0.5 },
	limiter: { ceilingDb: -0.3, lookaheadMs: 5, releaseMs: 50, bypassed: false },
	compressor: { thresholdDb: -18, ratio: 3, attackMs: 10, releaseMs: 100, kneeDb: 6, makeupDb: 0, bypassed: false },
	noiseGate: { thresholdDb: -40, rangeDb: -40, attackMs: 1, holdMs: 50, releaseMs: 200, bypassed: false },
	delay: { timeMs: 250, feedback: 0.4, mix: 0.35, bypassed: false },
	reverb: { roomSize: 0.5, damping: 0.5, width: 1, mix: 0.33, bypassed: false },
	noiseSuppressor: {
		attenuationLimitDb: 100,
		postFilterBeta: 0,
		minThreshDb: -10,
		maxErbThreshDb: 30,
		maxDfThreshDb: 20,
		bypassed: false
	},
	declick: { sensitivity: 0.5, maxWidthMs: 2, bypassed: false },
	deEsser: { frequency: 6500, thresholdDb: -30, ratio: 4, bypassed: false },
	plugin: { format: null, path: '', pluginId: '', bypassed: false, state: null },
	webRtcCollaborator: {
		opusBitrate: 96000,
		opusApplication: 'voip',
		channels: 1,
		name: '',
		codec: 'opus',
		collaboratorCodec: 'opus',
		profile: 'collaborator'
	},
	netReceiver: { port: 5004, channels: 1 },
	netSender: { targetIp: '', port: 5004, channels: 1, codec: 'opus', opusBitrate: 96000, opusApplication: 'audio' }
});

function deepFreeze<T>(value: T): T {
	if (value && typeof value === 'object') {
		for (const inner of Object.values(value)) deepFreeze(inner);
		Object.freeze(value);
	}
	return value;
}

function isPlainObject(value: unknown): value is NodeData {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The defaults of a kind named by any text; undefined for a text that is not a kind. */
export function kindDefaults(kind: string): Readonly<NodeData> | undefined {
	return Object.hasOwn(nodeDataDefaults, kind) ? (nodeDataDefaults as Record<string, Readonly<NodeData>>)[kind] : undefined;
}

/** A fully independent copy of a kind's defaults (every new node gets its own lists and objects). */
export function defaultNodeData<K extends NodeKind>(kind: K): KindData<K>;
export function defaultNodeData(kind: string): NodeData;
export function defaultNodeData(kind: string): NodeData {
	return structuredClone(kindDefaults(kind)) as NodeData;
}

/**
 * The kind's defaults with the stored fields laid over them, one level deep (a stored `format` or `gainsDb`
 * replaces the default whole). Stored data that is not an object gives the defaults; an unknown kind gives
 * no data. The result may share nested values with the defaults, which nobody changes in place.
 */
export function withNodeDefaults(kind: string, stored: unknown): NodeData | undefined {
	const defaults = kindDefaults(kind);
	if (!defaults) return undefined;
	if (!isPlainObject(stored)) return { ...defaults };
	return { ...defaults, ...stored };
}
