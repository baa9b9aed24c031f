// The editor's context menus: the items of a node's menu by its kind and data, the cable menu and the pane
// menu. Pure: what choosing an item does is handed in as operations, so the tables are tested without a canvas.
import type { NodeData } from '$lib/nodes/nodeDataDefaults';
import type { CanvasNode } from '$lib/utils/pipelineDocument';

export interface ContextMenuItem {
	label: string;
	icon?: 'folder';
	shortcut?: string;
	danger?: boolean;
	disabled?: boolean;
	action: () => void;
}

export interface ContextMenuState {
	kind: 'node' | 'edge' | 'pane';
	nodeId?: string;
	edgeId?: string;
	x: number;
	y: number;
	flowX?: number;
	flowY?: number;
	items: ContextMenuItem[];
}

export interface NodeMenuOperations {
	emitNodeAction(nodeId: string, action: string): void;
	seekAudioFile(nodeId: string): void;
	updateNodeData(nodeId: string, data: NodeData): void;
	updateEffect(nodeId: string, data: NodeData): void;
	copy(node: CanvasNode): void;
	deleteNode(nodeId: string): void;
	isRunning(): boolean;
}

export const bypassableKinds: readonly string[] = [
	'gain',
	'channelBalance',
	'saturator',
	'eq',
	'limiter',
	'compressor',
	'noiseGate',
	'delay',
	'reverb',
	'noiseSuppressor'
];

export function nodeMenuItems(node: CanvasNode, ops: NodeMenuOperations): ContextMenuItem[] {
	const id = node.id;
	const items: ContextMenuItem[] = [];
	const flip = (field: 'muted' | 'bypassed', current: boolean) => {
		ops.updateNodeData(id, { [field]: !current });
		ops.updateEffect(id, { [field]: !current });
	};
	switch (node.type) {
		case 'audioFile': {
			const data = node.data;
			items.push(
				{ label: 'Choose file...', icon: 'folder', action: () => ops.emitNodeAction(id, 'chooseFile') },
				{ label: 'Rewind', disabled: !ops.isRunning() || !data.filePath, action: () => ops.seekAudioFile(id) },
				{ label: data.loopEnabled === true ? 'Loop off' : 'Loop on', action: () => ops.updateNodeData(id, { loopEnabled: data.loopEnabled !== true }) }
			);
			break;
		}
		case 'microphone':
		case 'appAudio':
		case 'speaker':
			items.push({ label: 'Refresh', action: () => ops.emitNodeAction(id, 'refresh') });
			break;
		case 'fileRecording':
			items.push({ label: 'Choose file...', action: () => ops.emitNodeAction(id, 'chooseFile') });
			break;
		case 'mute': {
			const muted = node.data.muted === true;
			items.push({ label: muted ? 'Unmute' : 'Mute', action: () => flip('muted', muted) });
			break;
		}
		case 'levelMeter':
			items.push({ label: 'Reset peaks', action: () => ops.emitNodeAction(id, 'resetPeaks') });
			break;
	}
	if (node.type !== undefined && bypassableKinds.includes(node.type)) {
		const bypassed = 'bypassed' in node.data && node.data.bypassed === true;
		items.push({ label: bypassed ? 'Engage' : 'Bypass', action: () => flip('bypassed', bypassed) });
	}
	items.push({ label: 'Copy', shortcut: '⌘C', action: () => ops.copy(node) });
	items.push({ label: 'Delete', shortcut: '⌫', danger: true, action: () => ops.deleteNode(id) });
	return items;
}
