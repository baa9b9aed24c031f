// The user's virtual audio devices: the list kept in the store file "virtual-devices.json" (key "devices"),
// the rules of editing it (channel limits, names of new devices) and the comparison that tells whether the
// edited list differs from the one last applied to the system.
import { createId } from '$lib/utils/ids';
import { backend } from '$lib/backend/backend';
import { StoreFile } from '$lib/backend/storeFile';

export interface VirtualDeviceConfig {
	id: string;
	name: string;
	channels?: number;
}

export type { VirtualDriverStatus } from '$lib/backend/types';

export const MIN_CHANNELS = 1;
export const MAX_CHANNELS = 256;
export const DEFAULT_CHANNELS = 2;
export const CHANNEL_CHOICES = [2, 8, 16, 32, 64] as const;

const file = new StoreFile('virtual-devices.json');

/** A channel count from user input: rounded, 2 for 0 or not a number, then kept within 1..256. */
export function clampChannels(value: unknown): number {
	const rounded = Math.round(Number(value));
	const count = !Number.isFinite(rounded) || rounded === 0 ? DEFAULT_CHANNELS : rounded;
	return Math.min(MAX_CHANNELS, Math.max(MIN_CHANNELS, count));
}

/** A new device named after the current number of devices. */
export function newDevice(current: readonly VirtualDeviceConfig[]): VirtualDeviceConfig {
	return { id: createId(), name: `Device ${current.length + 1}`, channels: DEFAULT_CHANNELS };
}

/** Whether the edited list differs from the applied one (a missing channel count counts as 2). */
export function devicesChanged(devices: readonly VirtualDeviceConfig[], applied: readonly VirtualDeviceConfig[]): boolean {
	if (devices.length !== applied.length) return true;
	return devices.some((device, i) => {
		const other = applied[i];
		return (
			device.id !== other.id ||
			device.name !== other.name ||
			(device.channels ?? DEFAULT_CHANNELS) !== (other.channels ?? DEFAULT_CHANNELS)
		);
	});
}

export const virtualDevices = {
	async load(): Promise<VirtualDeviceConfig[]> {
		const stored = await file.get<VirtualDeviceConfig[]>('devices');
		return Array.isArray(stored) ? stored : [];
	},
	async save(devices: VirtualDeviceConfig[]): Promise<void> {
		await file.set('devices', devices);
		await file.save();
	},
	status: () => backend.virtualDriverStatus(),
	install: () => backend.installVirtualDriver(),
	uninstall: () => backend.uninstallVirtualDriver(),
	apply: (devices: VirtualDeviceConfig[]) => backend.applyVirtualDevices(devices)
};
