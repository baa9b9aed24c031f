// The Alt-armed output channels of one node (the fan-out of the editor reads and clears them) and the input
// channel limit of every node whose input column is shown. Both live as long as the front-end, never stored.
import { SvelteMap } from 'svelte/reactivity';

export class ArmedChannels {
	nodeId = $state<string | null>(null);
	channels = $state.raw<number[]>([]);

	has(nodeId: string, channel: number): boolean {
		return this.nodeId === nodeId && this.channels.includes(channel);
	}

	/** Arms a channel of a node (replacing another node's selection) or disarms it when armed. */
	toggle(nodeId: string, channel: number): void {
		if (this.nodeId !== nodeId) {
			this.nodeId = nodeId;
			this.channels = [channel];
			return;
		}
		const next = this.channels.includes(channel)
			? this.channels.filter((c) => c !== channel)
			: [...this.channels, channel].sort((a, b) => a - b);
		this.channels = next;
		if (next.length === 0) this.nodeId = null;
	}

	clear(): void {
		this.nodeId = null;
		this.channels = [];
	}
}

export const armedChannels = new ArmedChannels();

/**
 * A press with Alt held on an output row arms (or disarms) its channel and never reaches the canvas, so no
 * connection drag starts. Other presses pass.
 */
export function armOnAltPress(event: PointerEvent, side: 'source' | 'target', nodeId: string, channel: number): void {
	if (side !== 'source' || !event.altKey) return;
	event.stopPropagation();
	event.preventDefault();
	armedChannels.toggle(nodeId, channel);
}

/** Node id to the most input channels its input column offers; a node without an entry has no limit. */
export const inputChannelLimits = new SvelteMap<string, number>();
