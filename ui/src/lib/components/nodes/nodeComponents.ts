// The node component of every kind, as the canvas's node types: the device kinds have their own panels, the
// other kinds the shell with their channel columns until their panels are built.
import type { Component } from 'svelte';
import { nodeKindList } from '$lib/nodes/nodeKinds';
import AppAudioNode from './AppAudioNode.svelte';
import DeviceNode from './DeviceNode.svelte';
import KindNode from './KindNode.svelte';
import SystemAudioNode from './SystemAudioNode.svelte';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const panels: Record<string, Component<any>> = {
	microphone: DeviceNode,
	speaker: DeviceNode,
	systemAudio: SystemAudioNode,
	appAudio: AppAudioNode
};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export const nodeComponents: Record<string, Component<any>> = Object.fromEntries(nodeKindList.map((kind) => [kind, panels[kind] ?? KindNode]));
