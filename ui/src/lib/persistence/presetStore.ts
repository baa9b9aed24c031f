// The user's effect presets in the store file "presets.json" ("preset:<id>"), listed after the node library's
// built-in presets of the same kind. The node preset menus create them; the settings page renames and deletes.
import type { NodeData } from '$lib/nodes/nodeDataDefaults';
import { createId } from '$lib/utils/ids';
import { StoreFile } from '$lib/backend/storeFile';
import { builtinPresets, currentPresetVersion, type EffectPreset } from '$lib/nodes/builtinPresets';
import { isOutdatedPreset } from '$lib/nodes/presetRules';

export type UserPreset = EffectPreset;
export const PRESET_VERSION = currentPresetVersion;

const PREFIX = 'preset:';
const file = new StoreFile('presets.json');

function isListable(value: unknown): value is UserPreset {
	if (typeof value !== 'object' || value === null) return false;
	return !isOutdatedPreset(value) && typeof (value as Record<string, unknown>).kind === 'string';
}

async function userPresets(): Promise<UserPreset[]> {
	const entries = await file.entries();
	return entries
		.filter(([key, value]) => key.startsWith(PREFIX) && isListable(value))
		.map(([, value]) => value as UserPreset)
		.sort((a, b) => b.createdAt - a.createdAt);
}

export const presetStore = {
	async list(kind: string): Promise<EffectPreset[]> {
		const mine = (await userPresets()).filter((preset) => preset.kind === kind);
		return [...builtinPresets.filter((preset) => preset.kind === kind), ...mine];
	},

	listMine: userPresets,

	async create(kind: string, name: string, data: NodeData): Promise<UserPreset> {
		const preset: UserPreset = { id: createId(), kind, name, data, createdAt: Date.now(), version: PRESET_VERSION };
		await file.set(PREFIX + preset.id, preset);
		await file.save();
		return preset;
	},

	async rename(id: string, name: string): Promise<void> {
		const stored = await file.get<UserPreset>(PREFIX + id);
		if (stored === undefined) return;
		await file.set(PREFIX + id, { ...stored, name });
		await file.save();
	},

	async remove(id: string): Promise<void> {
		await file.delete(PREFIX + id);
		await file.save();
	}
};
