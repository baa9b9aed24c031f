// What a running engine must be told at once when the canvas jumps from one state to another (an undo, a redo,
// a snapshot restored): the fields its panels would have sent live had the user made the change by hand. A
// re-wire carries the new graph, but the engine keeps a running effect's values through it, so a parameter
// reaches it only this way. Pure; the editor store sends what it returns.
import { sentLive } from '$lib/nodes/effectControls';
import { kindsByCategory } from '$lib/nodes/nodeKinds';
import type { NodeData } from '$lib/nodes/nodeDataDefaults';

/** One command a panel would have sent: `update_effect` for an effect's fields, `set_input_volume` for a capture. */
export type LiveEdit = { command: 'updateEffect'; nodeId: string; data: NodeData } | { command: 'setInputVolume'; nodeId: string; scalar: number };

interface NodeState {
	id: string;
	kind: string;
	data: NodeData;
}

const effectKinds: ReadonlySet<string> = new Set(kindsByCategory.effect);
/** The captures whose volume is node data sent to the running capture (a microphone's is the device's own). */
const volumeKinds: ReadonlySet<string> = new Set(['systemAudio', 'appAudio']);

const same = (a: unknown, b: unknown) => a === b || JSON.stringify(a) === JSON.stringify(b);

/**
 * The live commands that take the engine from `before` to `after`, node by node, for nodes of the same id and
 * kind in both: an added, removed or re-kinded node is the re-wire's.
 */
export function liveEdits(before: readonly NodeState[], after: readonly NodeState[]): LiveEdit[] {
	const old = new Map(before.map((node) => [node.id, node]));
	const edits: LiveEdit[] = [];
	for (const node of after) {
		const was = old.get(node.id);
		if (!was || was.kind !== node.kind || was.data === node.data) continue;
		const changed = [...new Set([...Object.keys(was.data ?? {}), ...Object.keys(node.data ?? {})])].filter(
			(key) => !same(was.data?.[key], node.data?.[key]) && node.data?.[key] !== undefined
		);
		if (changed.length === 0) continue;
		if (effectKinds.has(node.kind)) {
			const live = changed.filter((key) => sentLive(node.kind, key));
			if (live.length > 0) edits.push({ command: 'updateEffect', nodeId: node.id, data: Object.fromEntries(live.map((key) => [key, node.data[key]])) });
		} else if (volumeKinds.has(node.kind) && changed.includes('volume') && typeof node.data.volume === 'number') {
			edits.push({ command: 'setInputVolume', nodeId: node.id, scalar: Math.min(1, Math.max(0, node.data.volume)) });
		}
	}
	return edits;
}
