// What the preset menus decide about presets: which preset a node's data equals, what a node saves as a preset,
// and which stored presets are too old to list. Pure; read by PresetMenu and the preset store.
import type { NodeData } from './nodeDataDefaults';
import { currentPresetVersion, type EffectPreset } from './builtinPresets';

/** True when every field of the preset's data has the same JSON text in the node data (other fields ignored). */
export function presetMatches(preset: Pick<EffectPreset, 'data'>, data: NodeData): boolean {
	return Object.entries(preset.data).every(([key, value]) => JSON.stringify(data[key]) === JSON.stringify(value));
}

/** The preset shown for the node data: the chosen one while it still matches, else the first that matches. */
export function currentPreset(list: readonly EffectPreset[], chosenId: string | null, data: NodeData): EffectPreset | null {
	const chosen = chosenId === null ? undefined : list.find((preset) => preset.id === chosenId);
	if (chosen && presetMatches(chosen, data)) return chosen;
	return list.find((preset) => presetMatches(preset, data)) ?? null;
}

/** A node's data as a preset keeps it: a shallow copy without the bypass state. */
export function presetDataOf(data: NodeData): NodeData {
	const { bypassed: _bypassed, ...rest } = data;
	return { ...rest };
}

export function presetVersion(preset: unknown): number {
	const version = (preset as { version?: unknown } | null)?.version;
	return typeof version === 'number' ? version : 0;
}

export const isOutdatedPreset = (preset: unknown): boolean => presetVersion(preset) < currentPresetVersion;

/** Whether a name (trimmed) equals one of the taken names without regard to letter case. */
export function presetNameTaken(name: string, taken: readonly string[]): boolean {
	const wanted = name.trim().toLowerCase();
	return taken.some((other) => other.trim().toLowerCase() === wanted);
}
