// The change rule of the effect panels: a patch is merged into the node's data and, unless every field in it
// reaches the engine only by re-wiring (the limiter's look-ahead), sent to the running effect at once. The
// send is not awaited and a failure is ignored: the value stays in the node data for the next start.
import { useSvelteFlow } from '@xyflow/svelte';
import { backend } from '$lib/backend/backend';
import { sentLive } from '$lib/nodes/effectControls';
import type { KindData, NodeData, NodeKind } from '$lib/nodes/nodeDataDefaults';

/** The kinds whose data has a bypass flag: the effects and the plug-in. */
export type BypassableKind = { [K in NodeKind]: KindData<K> extends { bypassed: boolean } ? K : never }[NodeKind];

/**
 * Fields of kind K's data and their new values, as merged into the node and sent to the running effect: its number
 * parameters as the engine's parameter table types them (nodeParams), its bypass flag and the kind's own fields.
 */
export type EffectPatch<K extends BypassableKind> = Partial<KindData<K>>;

// The patches the shared effect frame makes for a kind it knows only as K (TypeScript cannot see a field of every
// bypassable kind through K itself): each is one of K's fields by construction.

/** The bypass flag, which every bypassable kind's data has. */
export const bypassPatch = <K extends BypassableKind>(bypassed: boolean) => ({ bypassed }) as EffectPatch<K>;
/** A slider's value: `key` is one of the kind's control rows, each a number parameter of its data. */
export const paramPatch = <K extends BypassableKind>(key: string, value: number) => ({ [key]: value }) as EffectPatch<K>;
/** A preset's data: a preset of kind K holds K's fields as a node of K saved them (presetDataOf). */
export const presetPatch = <K extends BypassableKind>(data: NodeData) => data as EffectPatch<K>;

/** The change step of one effect node; call while the component is being set up. */
export function useEffectChange<K extends BypassableKind>(id: () => string, kind: K): (patch: EffectPatch<K>) => void {
	const flow = useSvelteFlow();
	return (patch) => {
		const nodeId = id();
		flow.updateNodeData(nodeId, patch);
		if (Object.keys(patch).some((key) => sentLive(kind, key))) backend.updateEffect(nodeId, patch).catch(() => {});
	};
}
