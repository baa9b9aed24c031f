// The node component of every kind, as the canvas's node types: each kind has its own panel, typed by its
// kind's node.
import type { Component } from 'svelte';
import type { KindNodeProps } from '$lib/nodes/canvasNodes';
import type { NodeKind } from '$lib/nodes/nodeDataDefaults';
import AppAudioNode from './AppAudioNode.svelte';
import AudioFileNode from './AudioFileNode.svelte';
import ChannelBalanceNode from './ChannelBalanceNode.svelte';
import CompressorNode from './CompressorNode.svelte';
import DeclickNode from './DeclickNode.svelte';
import DeEsserNode from './DeEsserNode.svelte';
import DelayNode from './DelayNode.svelte';
import DeviceNode from './DeviceNode.svelte';
import EqNode from './EqNode.svelte';
import FileRecordingNode from './FileRecordingNode.svelte';
import GainNode from './GainNode.svelte';
import LevelMeterNode from './LevelMeterNode.svelte';
import LimiterNode from './LimiterNode.svelte';
import LoudnessNode from './LoudnessNode.svelte';
import MuteNode from './MuteNode.svelte';
import NetReceiverNode from './NetReceiverNode.svelte';
import NetSenderNode from './NetSenderNode.svelte';
import NoiseGateNode from './NoiseGateNode.svelte';
import NoiseSuppressorNode from './NoiseSuppressorNode.svelte';
import PluginNode from './PluginNode.svelte';
import ReverbNode from './ReverbNode.svelte';
import SaturatorNode from './SaturatorNode.svelte';
import SpectrumNode from './SpectrumNode.svelte';
import SystemAudioNode from './SystemAudioNode.svelte';
import TtsNode from './TtsNode.svelte';
import WaveformNode from './WaveformNode.svelte';
import WebRtcNode from './WebRtcNode.svelte';

/** The panel of each kind, typed by the props the canvas hands a node of that kind. */
export type NodeComponents = { readonly [K in NodeKind]: Component<KindNodeProps<K>> };

export const nodeComponents: NodeComponents = {
	microphone: DeviceNode,
	speaker: DeviceNode,
	systemAudio: SystemAudioNode,
	appAudio: AppAudioNode,
	audioFile: AudioFileNode,
	fileRecording: FileRecordingNode,
	tts: TtsNode,
	levelMeter: LevelMeterNode,
	lufsMeter: LoudnessNode,
	waveform: WaveformNode,
	spectrum: SpectrumNode,
	gain: GainNode,
	mute: MuteNode,
	channelBalance: ChannelBalanceNode,
	saturator: SaturatorNode,
	eq: EqNode,
	limiter: LimiterNode,
	compressor: CompressorNode,
	noiseGate: NoiseGateNode,
	delay: DelayNode,
	reverb: ReverbNode,
	noiseSuppressor: NoiseSuppressorNode,
	declick: DeclickNode,
	deEsser: DeEsserNode,
	plugin: PluginNode,
	netReceiver: NetReceiverNode,
	netSender: NetSenderNode,
	webRtcCollaborator: WebRtcNode
};
