// The change rule of the effect panels: a patch is merged into the node's data and, unless every field in it
// reaches the engine only by re-wiring (the limiter's look-ahead), sent to the running effect at once. The
// send is not awaited and a failure is ignored: the value stays in the node data for the next start.
import { useSvelteFlow } from '@xyflow/svelte';
import { backend } from '$lib/backend/backend';
import { sentLive } from '$lib/nodes/effectControls';
import type { KindData, NodeData, NodeKind } from '$lib/nodes/nodeDataDefaults';

/** Fields of an effect's data and their new values, as merged into the node and sent to the running effect. */
export type EffectPatch = NodeData;

/** The kinds whose data has a bypass flag: the effects and the plug-in. */
export type BypassableKind = { [K in NodeKind]: KindData<K> extends { bypassed: boolean } ? K : never }[NodeKind];

/** The change step of one effect node; call while the component is being set up. */
export function useEffectChange(id: () => string, kind: BypassableKind): (patch: EffectPatch) => void {
	const flow = useSvelteFlow();
	return (patch) => {
		const nodeId = id();
		flow.updateNodeData(nodeId, patch);
		if (Object.keys(patch).some((key) => sentLive(kind, key))) backend.updateEffect(nodeId, patch).catch(() => {});
	};
}
