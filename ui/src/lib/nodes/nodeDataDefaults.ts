// The data of a freshly created node of every kind: the one home of node defaults. The editor creates nodes
// from it, templates and the pipeline document migration merge stored data over it (withNodeDefaults).
// Field names are the engine's record field names; a few fields only the front-end reads (noted).

export type NodeData = Record<string, unknown>;

export const nodeDataDefaults: Readonly<Record<string, Readonly<NodeData>>> = deepFreeze({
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
	// UI only: the loudness target the node compares against.
	lufsMeter: { target: -14 },
	// UI only: the waveform's segment count.
	waveform: { segs: 4 },
	// UI only: the spectrum display's smoothing.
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
	// UI only: name (sent through the identity command) and collaboratorCodec.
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

/** A fully independent copy of a kind's defaults (every new node gets its own lists and objects). */
export function defaultNodeData(kind: string): NodeData {
	return structuredClone(nodeDataDefaults[kind]) as NodeData;
}

/**
 * The kind's defaults with the stored fields laid over them, one level deep (a stored `format` or `gainsDb`
 * replaces the default whole). Stored data that is not an object gives the defaults; an unknown kind gives
 * no data. The result may share nested values with the defaults, which nobody changes in place.
 */
export function withNodeDefaults(kind: string, stored: unknown): NodeData | undefined {
	const defaults = Object.hasOwn(nodeDataDefaults, kind) ? nodeDataDefaults[kind] : undefined;
	if (!defaults) return undefined;
	if (!isPlainObject(stored)) return { ...defaults };
	return { ...defaults, ...stored };
}
