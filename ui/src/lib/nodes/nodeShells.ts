// How the node shell frames each kind: which channel columns it shows (inputs, mirrored or self-growing
// outputs, limits), extra named inputs, bypass and width. The device kinds carry their handles on their level
// meters instead of columns. Read by the node components.
import type { NodeData, NodeKind } from './nodeDataDefaults';

export interface ShellConfig {
	hasInput?: boolean;
	hasOutput?: boolean;
	maxChannels?: number;
	/** Input column limit when it differs from the outputs' (network sender, WebRTC). */
	maxInputChannels?: number;
	minChannels?: number;
	selfGrowing?: boolean;
	inputs?: { id: string; label: string; position: 'bottom' }[];
	bypass?: boolean;
	wide?: boolean;
}

const effect: ShellConfig = { hasInput: true, hasOutput: true, bypass: true };
const monitor: ShellConfig = { hasInput: true, hasOutput: true };
const sidechain = [{ id: 'sidechain', label: 'Sidechain', position: 'bottom' as const }];

export const nodeShells: Readonly<Record<NodeKind, ShellConfig>> = {
	microphone: {},
	systemAudio: {},
	appAudio: {},
	speaker: {},
	audioFile: { hasOutput: true, selfGrowing: true },
	tts: { hasOutput: true, selfGrowing: true, minChannels: 1, maxChannels: 1 },
	fileRecording: { hasInput: true },
	gain: effect,
	mute: effect,
	channelBalance: effect,
	saturator: effect,
	eq: effect,
	limiter: effect,
	compressor: { ...effect, inputs: sidechain },
	noiseGate: { ...effect, inputs: sidechain },
	delay: effect,
	reverb: effect,
	noiseSuppressor: effect,
	declick: effect,
	deEsser: effect,
	plugin: { ...effect, selfGrowing: true },
	levelMeter: { ...monitor, wide: true },
	lufsMeter: { ...monitor, wide: true, maxChannels: 2 },
	waveform: monitor,
	spectrum: monitor,
	webRtcCollaborator: { hasInput: true, maxInputChannels: 255 },
	netReceiver: { hasOutput: true, selfGrowing: true, maxChannels: 255 },
	netSender: { hasInput: true, maxInputChannels: 255 }
};

/** Channel limit of a recording format kind. */
export const recordingChannelLimits: Readonly<Record<string, number>> = { wav: 512, flac: 8, opus: 2, mp3: 2, aac: 48, aiff: 512 };

/** The shell of a kind with what its data decides (the recorder's input limit); an unknown kind gets none. */
export function shellFor(kind: string, data: NodeData): ShellConfig {
	const shell = (nodeShells as Record<string, ShellConfig>)[kind] ?? {};
	if (kind !== 'fileRecording') return shell;
	const channels = typeof data.channels === 'number' ? data.channels : 2;
	const format = (data.format as { kind?: string } | undefined)?.kind ?? 'wav';
	return { ...shell, maxChannels: channels <= 2 ? Math.max(1, channels) : (recordingChannelLimits[format] ?? 2) };
}
