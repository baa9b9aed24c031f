// The node component of every kind, as the canvas's node types: the device kinds have their own panels, the
// other kinds the shell with their channel columns until their panels are built.
import type { Component } from 'svelte';
import { nodeKindList } from '$lib/nodes/nodeKinds';
import KindNode from './KindNode.svelte';

const panels: Record<string, Component<any>> = {};

export const nodeComponents: Record<string, Component<any>> = Object.fromEntries(nodeKindList.map((kind) => [kind, panels[kind] ?? KindNode]));
