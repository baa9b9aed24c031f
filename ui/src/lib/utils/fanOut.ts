// The Alt-armed fan-out: when a cable appears from one of the armed output channels, it and one new cable per
// other armed channel land on consecutive inputs of the target, starting where the cable was dropped. Run by the
// editor on every change of the cable list; pure, with ids and the animation flag handed in.
import { channelHandleId, parseChannelHandle } from '$lib/nodes/channels';
import { CHANNEL_EDGE_TYPE, type CanvasEdge } from './pipelineDocument';

export interface FanOutInput {
	edges: readonly CanvasEdge[];
	/** The cable ids of the previous change. */
	knownIds: ReadonlySet<string>;
	armedNodeId: string | null;
	armedChannels: readonly number[];
	/** Input limit of a node, undefined for none. */
	inputLimit(nodeId: string): number | undefined;
	newId(): string;
	animated: boolean;
}

export interface FanOutResult {
	/** The new cable list, or null when nothing fans out. */
	edges: CanvasEdge[] | null;
	/** The cable ids to remember for the next change. */
	knownIds: Set<string>;
	/** Whether the armed channels are to be cleared. */
	clearArmed: boolean;
}

export function fanOut(input: FanOutInput): FanOutResult {
	const knownIds = new Set(input.edges.map((edge) => edge.id));
	const unchanged: FanOutResult = { edges: null, knownIds, clearArmed: false };
	const fresh = input.edges.filter((edge) => !input.knownIds.has(edge.id));
	const armed = input.armedChannels;
	if (input.armedNodeId === null || armed.length < 2 || fresh.length === 0) return unchanged;
	const dragged = fresh.find((edge) => {
		const channel = parseChannelHandle(edge.sourceHandle);
		return edge.source === input.armedNodeId && channel !== null && armed.includes(channel);
	});
	if (!dragged || !dragged.targetHandle) return unchanged;
	const first = parseChannelHandle(dragged.targetHandle) ?? 1;
	const limit = input.inputLimit(dragged.target) ?? Infinity;
	const slots: number[] = [];
	for (let i = 0; i < armed.length && first + i <= limit; i++) slots.push(first + i);
	if (slots.length === 0) return unchanged;
	const draggedChannel = parseChannelHandle(dragged.sourceHandle)!;
	const draggedSlot = slots[armed.indexOf(draggedChannel)];
	const added: CanvasEdge[] = [];
	armed.forEach((channel, i) => {
		if (channel === draggedChannel || i >= slots.length) return;
		added.push({
			id: input.newId(),
			type: CHANNEL_EDGE_TYPE,
			source: dragged.source,
			sourceHandle: channelHandleId(channel),
			target: dragged.target,
			targetHandle: channelHandleId(slots[i]),
			animated: input.animated
		});
	});
	// The dragged channel without a slot of its own would sit on an input another armed channel now uses: the
	// cable is removed instead of leaving two cables on one input.
	const edges =
		draggedSlot === undefined
			? input.edges.filter((edge) => edge !== dragged)
			: input.edges.map((edge) => (edge === dragged ? { ...edge, targetHandle: channelHandleId(draggedSlot) } : edge));
	edges.push(...added);
	for (const edge of added) knownIds.add(edge.id);
	if (draggedSlot === undefined) knownIds.delete(dragged.id);
	return { edges, knownIds, clearArmed: true };
}
