// The plug-in node's pure rules: its records from the scan and the parameter poll, the choice written into the
// node data, the parameter list kept in place while its ids hold, slider steps, and when a saved state is kept.
// Used by PluginNode.

import type { PluginDescriptor, PluginStatus } from '$lib/backend/types';
import type { KindData } from '$lib/nodes/nodeDataDefaults';

export type { PluginDescriptor, PluginStatus } from '$lib/backend/types';

export interface PluginParam {
	id: number;
	name: string;
	value: number;
	min: number;
	max: number;
	default: number;
	stepped: boolean;
	readOnly: boolean;
}

export const unloadedStatus = (): PluginStatus => ({ path: null, hasEditor: true });

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const number = (value: unknown, fallback: number): number => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

/** The scan's reply as descriptors; anything that is not a list counts as an empty one. */
export function readDescriptors(reply: unknown): PluginDescriptor[] {
	if (!Array.isArray(reply)) return [];
	return reply
		.filter((d): d is Record<string, unknown> => typeof d === 'object' && d !== null && typeof d.uid === 'string')
		.map((d) => ({
			uid: text(d.uid),
			format: d.format === 'vst3' ? 'vst3' : 'clap',
			path: text(d.path),
			pluginId: text(d.pluginId),
			name: text(d.name),
			vendor: text(d.vendor),
			version: text(d.version)
		}));
}

/** The parameters the user may set, in the host's order; a value the core wrote as null reads as the minimum. */
export function readParams(reply: unknown): PluginParam[] {
	if (!Array.isArray(reply)) return [];
	return reply
		.filter((p): p is Record<string, unknown> => typeof p === 'object' && p !== null && typeof p.id === 'number' && p.readOnly !== true)
		.map((p) => {
			const min = number(p.min, 0);
			const max = number(p.max, min);
			return {
				id: p.id as number,
				name: text(p.name),
				value: number(p.value, min),
				min,
				max,
				default: number(p.default, min),
				stepped: p.stepped === true,
				readOnly: false
			};
		});
}

export function readStatus(reply: unknown): PluginStatus | null {
	if (typeof reply !== 'object' || reply === null) return null;
	const r = reply as Record<string, unknown>;
	return { path: typeof r.path === 'string' ? r.path : null, hasEditor: r.hasEditor === true };
}

/** The list after a read: the same ids at every position only change values (the sliders stay); else the new list. */
export function mergeParams(current: PluginParam[], next: PluginParam[]): PluginParam[] {
	const same = current.length === next.length && current.every((p, i) => p.id === next[i].id);
	if (!same) return next;
	for (let i = 0; i < current.length; i++) current[i].value = next[i].value;
	return current;
}

export function paramStep(param: Pick<PluginParam, 'stepped' | 'min' | 'max'>): number {
	if (param.stepped) return 1;
	return param.max > param.min ? (param.max - param.min) / 100 : 0.01;
}

/** The data written when the user picks the scan entry `uid` (an unknown one, or null, clears the choice). */
export function pluginChoice(list: readonly PluginDescriptor[], uid: string | null): Partial<KindData<'plugin'>> {
	const chosen = uid === null ? undefined : list.find((d) => d.uid === uid);
	if (!chosen) return { format: null, path: '', pluginId: '', name: '', vendor: '', state: null };
	return { format: chosen.format, path: chosen.path, pluginId: chosen.pluginId, name: chosen.name, vendor: chosen.vendor, state: null };
}

/** The scan entry the node's (path, pluginId) names, or null. */
export function selectedUid(list: readonly PluginDescriptor[], path: string, pluginId: string): string | null {
	return list.find((d) => d.path === path && d.pluginId === pluginId)?.uid ?? null;
}

/** A state reply is stored only for the plug-in it was asked of, when it says something new. */
export function keepsState(askedPath: string, currentPath: string, reply: unknown, stored: unknown): reply is string {
	return askedPath === currentPath && typeof reply === 'string' && reply !== '' && reply !== stored;
}
