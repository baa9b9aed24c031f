// The node-kind registry: the 28 kinds the editor can place, with category, label, palette description, icon
// and default data, in registry (palette) order; plus the category order, labels and accents. Read by the
// palette, the template cards, the preset list and the preview gallery, and by the canvas for each kind's node
// component.
import type { Component } from 'svelte';
import Activity from '@lucide/svelte/icons/activity';
import ArrowDownToLine from '@lucide/svelte/icons/arrow-down-to-line';
import ArrowUpToLine from '@lucide/svelte/icons/arrow-up-to-line';
import ChartNoAxesColumnDecreasing from '@lucide/svelte/icons/chart-no-axes-column-decreasing';
import Delete from '@lucide/svelte/icons/delete';
import Gauge from '@lucide/svelte/icons/gauge';
import Mic from '@lucide/svelte/icons/mic';
import Music from '@lucide/svelte/icons/music';
import Settings2 from '@lucide/svelte/icons/settings-2';
import Sparkles from '@lucide/svelte/icons/sparkles';
import TrendingUp from '@lucide/svelte/icons/trending-up';
import Unplug from '@lucide/svelte/icons/unplug';
import Users from '@lucide/svelte/icons/users';
import Volume2 from '@lucide/svelte/icons/volume-2';
import VolumeX from '@lucide/svelte/icons/volume-x';
import {
	AppGridIcon,
	ChannelBalanceIcon,
	CompressorIcon,
	DelayIcon,
	FileRecordingIcon,
	LimiterIcon,
	NoiseGateIcon,
	ReverbIcon,
	SaturatorIcon,
	SoundCircleIcon
} from '$lib/components/nodes/icons/glyphs';
import { nodeComponents, type NodeComponents } from '$lib/components/nodes/nodeComponents';
import { nodeDataDefaults, type NodeData, type NodeKind } from './nodeDataDefaults';

export type { NodeKind } from './nodeDataDefaults';

export type NodeCategory = 'input' | 'output' | 'monitor' | 'network' | 'effect';

export const nodeCategories: readonly NodeCategory[] = ['input', 'output', 'monitor', 'network', 'effect'];

export const categoryLabels: Readonly<Record<NodeCategory, string>> = {
	input: 'Inputs',
	output: 'Outputs',
	monitor: 'Monitors',
	network: 'Network',
	effect: 'Effects'
};

export const categoryAccents: Readonly<Record<NodeCategory, { light: string; dark: string }>> = {
	input: { light: 'oklch(59.6% 0.145 163.225)', dark: 'oklch(76.5% 0.177 163.223)' },
	output: { light: 'oklch(58.8% 0.158 241.966)', dark: 'oklch(74.6% 0.16 232.661)' },
	monitor: { light: 'oklch(66.6% 0.179 58.318)', dark: 'oklch(82.8% 0.189 84.429)' },
	network: { light: 'oklch(58.6% 0.253 17.585)', dark: 'oklch(71.2% 0.194 13.428)' },
	effect: { light: 'oklch(54.1% 0.281 293.009)', dark: 'oklch(70.2% 0.183 293.541)' }
};

export interface NodeKindEntry {
	kind: NodeKind;
	category: NodeCategory;
	label: string;
	description: string;
	/** Draws a node of the kind; its panel's code loads with the first such node. */
	component: NodeComponents[NodeKind];
	icon: KindIcon;
	defaultData: Readonly<NodeData>;
}

/** A kind's 16-pixel glyph, drawn in the current text colour. */
export type KindIcon = Component<{ size?: number | string }>;

/** The data type a dragged palette item carries its kind name under. */
export const nodeKindDragType = 'application/x-qova-tessel-nodekind';

type Row = [kind: NodeKind, category: NodeCategory, label: string, description: string, icon: KindIcon];

// Registry order (the palette's order within a category); it differs from the engine's declaration order.
const rows: Row[] = [
	['microphone', 'input', 'Microphone', 'Capture from a physical input (built-in mic, USB, audio interface).', Mic],
	['systemAudio', 'input', 'System Audio', 'Capture everything the system is playing.', SoundCircleIcon],
	['appAudio', 'input', 'App Audio', 'Capture audio from a single running application.', AppGridIcon],
	['audioFile', 'input', 'Audio File', 'Play a WAV file as a source. With no live inputs the pipeline runs faster than real time.', Music],
	['tts', 'input', 'TTS', 'Receive one live event and language as mono text-to-speech audio.', SoundCircleIcon],
	['speaker', 'output', 'Speaker', 'Route audio to a physical output (built-in speakers, headphones, interface).', Volume2],
	['fileRecording', 'output', 'File Recording', 'Record to WAV / FLAC / AIFF (lossless), or Opus / MP3 / AAC (lossy).', FileRecordingIcon],
	['gain', 'effect', 'Gain', 'Linear amplitude scaling in dB.', TrendingUp],
	['mute', 'effect', 'Mute', 'Silence the signal.', VolumeX],
	['channelBalance', 'effect', 'Channel Balance', 'Separate gain for left and right channels.', ChannelBalanceIcon],
	['saturator', 'effect', 'Saturator', 'Soft tanh saturator — smooth distortion, no hard clipping. Not a brick-wall limiter.', SaturatorIcon],
	['eq', 'effect', 'EQ', '10-band graphic EQ at ISO octave centres (32 Hz → 16 kHz).', Settings2],
	['levelMeter', 'monitor', 'Level Meter', 'Live L/R peak + RMS meter. Works standalone or anywhere in a chain.', ChartNoAxesColumnDecreasing],
	['lufsMeter', 'monitor', 'Loudness', 'EBU R128 loudness — M/S/I LUFS, True Peak, Loudness Range, PLR, Dynamic Range.', Gauge],
	['waveform', 'monitor', 'Waveform', 'Live waveform — filled min/max envelope for L and R channels.', Activity],
	['spectrum', 'monitor', 'Spectrum', 'Live spectrum analyzer — log-frequency FFT magnitude with a peak-hold fall-off.', ChartNoAxesColumnDecreasing],
	['limiter', 'effect', 'Limiter', 'Brick-wall limiter with look-ahead — catches peaks before they emerge, instant attack with exponential release.', LimiterIcon],
	['compressor', 'effect', 'Compressor', 'Threshold/ratio compressor with soft knee, separate attack/release, and makeup gain.', CompressorIcon],
	['noiseGate', 'effect', 'Noise Gate', 'Closes when input drops below threshold; hold timer prevents chatter on borderline signals.', NoiseGateIcon],
	['delay', 'effect', 'Delay', 'Stereo delay (1-2000 ms) with feedback and dry/wet mix.', DelayIcon],
	['reverb', 'effect', 'Reverb', 'Freeverb algorithmic reverb — room size, damping, stereo width, dry/wet mix.', ReverbIcon],
	[
		'noiseSuppressor',
		'effect',
		'Noise Suppressor',
		'Classical spectral speech denoiser (libspeexdsp); the DeepFilterNet model is not part of this build. Runs at 48 kHz mono; resampled and downmixed for you.',
		Sparkles
	],
	['declick', 'effect', 'Declick', 'Removes short impulsive clicks and crackle — median detector replaces spikes, clean audio passes through.', Delete],
	['deEsser', 'effect', 'De-esser', 'Tames harsh "s"/"sh" sibilance — splits off the high band and compresses only that, leaving the voice body untouched.', SoundCircleIcon],
	['plugin', 'effect', 'Plugin', 'Host a third-party CLAP audio plugin as a node — scan installed plugins and route channels through it like any effect.', Unplug],
	['webRtcCollaborator', 'network', 'WebRTC', 'Collaborate over WebRTC — send this signal to remote peers and route each peer back into the graph.', Users],
	['netReceiver', 'network', 'Net Receiver', 'Receive audio over UDP from a direct IP sender (Opus or raw PCM).', ArrowDownToLine],
	['netSender', 'network', 'Net Sender', 'Send audio over UDP to a direct IP target (Opus or raw PCM).', ArrowUpToLine]
];

export const nodeKinds: Readonly<Record<string, NodeKindEntry>> = Object.freeze(
	Object.fromEntries(
		rows.map(([kind, category, label, description, icon]) => [
			kind,
			Object.freeze({ kind, category, label, description, component: nodeComponents[kind], icon, defaultData: nodeDataDefaults[kind] as Readonly<NodeData> })
		])
	)
);

export const nodeKindList: readonly NodeKind[] = Object.freeze(rows.map(([kind]) => kind));

export const kindsByCategory: Readonly<Record<NodeCategory, readonly NodeKind[]>> = Object.freeze(
	Object.fromEntries(nodeCategories.map((category) => [category, rows.filter((row) => row[1] === category).map((row) => row[0])])) as Record<
		NodeCategory,
		NodeKind[]
	>
);

export function isNodeKind(kind: unknown): kind is NodeKind {
	return typeof kind === 'string' && Object.hasOwn(nodeKinds, kind);
}
