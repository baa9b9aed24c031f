// The node component of every kind, as the canvas's node types (each kind's registry entry names its own): the
// kind's panel, typed by its kind's node, whose code loads with the first node of the kind, so the editor's code
// holds no panel a pipeline does not use.
import type { Component } from 'svelte';
import type { KindNodeProps } from '$lib/nodes/canvasNodes';
import type { NodeKind } from '$lib/nodes/nodeDataDefaults';
import { loadComponents as loadPanels, onDemand } from '$lib/components/common/onDemand';
import CardOnDemand from './CardOnDemand.svelte';

/** The panel of each kind, typed by the props the canvas hands a node of that kind. */
export type NodeComponents = { readonly [K in NodeKind]: Component<KindNodeProps<K>> };

// A kind's panel, drawn in its card once the card no longer waits for the opening view.
const panelOnDemand = <P extends object>(importPanel: () => Promise<{ default: Component<P> }>) => onDemand(importPanel, CardOnDemand);

const devicePanel = panelOnDemand(() => import('./DeviceNode.svelte'));

export const nodeComponents: NodeComponents = {
	microphone: devicePanel,
	speaker: devicePanel,
	systemAudio: panelOnDemand(() => import('./SystemAudioNode.svelte')),
	appAudio: panelOnDemand(() => import('./AppAudioNode.svelte')),
	audioFile: panelOnDemand(() => import('./AudioFileNode.svelte')),
	fileRecording: panelOnDemand(() => import('./FileRecordingNode.svelte')),
	tts: panelOnDemand(() => import('./TtsNode.svelte')),
	levelMeter: panelOnDemand(() => import('./LevelMeterNode.svelte')),
	lufsMeter: panelOnDemand(() => import('./LoudnessNode.svelte')),
	waveform: panelOnDemand(() => import('./WaveformNode.svelte')),
	spectrum: panelOnDemand(() => import('./SpectrumNode.svelte')),
	gain: panelOnDemand(() => import('./GainNode.svelte')),
	mute: panelOnDemand(() => import('./MuteNode.svelte')),
	channelBalance: panelOnDemand(() => import('./ChannelBalanceNode.svelte')),
	saturator: panelOnDemand(() => import('./SaturatorNode.svelte')),
	eq: panelOnDemand(() => import('./EqNode.svelte')),
	limiter: panelOnDemand(() => import('./LimiterNode.svelte')),
	compressor: panelOnDemand(() => import('./CompressorNode.svelte')),
	noiseGate: panelOnDemand(() => import('./NoiseGateNode.svelte')),
	delay: panelOnDemand(() => import('./DelayNode.svelte')),
	reverb: panelOnDemand(() => import('./ReverbNode.svelte')),
	noiseSuppressor: panelOnDemand(() => import('./NoiseSuppressorNode.svelte')),
	declick: panelOnDemand(() => import('./DeclickNode.svelte')),
	deEsser: panelOnDemand(() => import('./DeEsserNode.svelte')),
	plugin: panelOnDemand(() => import('./PluginNode.svelte')),
	netReceiver: panelOnDemand(() => import('./NetReceiverNode.svelte')),
	netSender: panelOnDemand(() => import('./NetSenderNode.svelte')),
	webRtcCollaborator: panelOnDemand(() => import('./WebRtcNode.svelte'))
};

/** Loads the panels of the node kinds among `kinds`; resolves once all have loaded or failed to. */
export function loadKindPanels(kinds: Iterable<string>): Promise<void> {
	const components = new Set<Component<never>>();
	for (const kind of kinds) if (Object.hasOwn(nodeComponents, kind)) components.add(nodeComponents[kind as NodeKind] as Component<never>);
	return loadPanels(components);
}
