// A node's live view of one audio device's own volume: read once and watched for outside changes while the
// device is selected, set by the node's slider with a 200 ms hold (device reports older than the user's last
// move are ignored) and a forced read after each set. Failures never reach the user: they mark the binding
// unsupported or unsynced, which the microphone and speaker panels show as a note.
import { backend } from '$lib/backend/backend';
import type { DeviceVolume } from '$lib/backend/types';
import { clamp } from '$lib/utils/controls';

export const VOLUME_HOLD_MS = 200;

type Report = DeviceVolume & { kind: string; name: string };

/** The commands and clock the binding uses; the facade and the wall clock unless a test hands in others. */
export interface VolumeDeps {
	get(kind: string, name: string): Promise<DeviceVolume | null>;
	set(kind: string, name: string, scalar: number): Promise<unknown>;
	watch(kind: string, name: string): Promise<unknown>;
	unwatch(kind: string, name: string): Promise<unknown>;
	onReport(callback: (report: Report) => void): Promise<() => void>;
	now(): number;
}

const facadeDeps: VolumeDeps = {
	get: backend.getDeviceVolume,
	set: backend.setDeviceVolume,
	watch: backend.watchDeviceVolume,
	unwatch: backend.unwatchDeviceVolume,
	onReport: backend.onDeviceVolume,
	now: () => Date.now()
};

export class DeviceVolumeBinding {
	scalar = $state<number | null>(null);
	db = $state<number | null>(null);
	unsupported = $state(false);
	unsynced = $state(false);

	private name: string | null = null;
	private holdUntil = 0;
	private stopListening: (() => void) | null = null;

	constructor(
		private readonly kind: 'input' | 'output',
		private readonly deps: VolumeDeps = facadeDeps
	) {}

	/** Follows another device (or none); the previous one is unwatched. */
	follow(name: string | null): void {
		if (name === this.name && name !== null) return;
		this.end();
		this.name = name;
		if (name === null) {
			this.scalar = this.db = null;
			this.unsupported = this.unsynced = false;
			return;
		}
		void this.read(name, false);
		this.deps.watch(this.kind, name).then(
			() => {
				if (this.name !== name) return;
				this.unsynced = false;
				this.deps.onReport((report) => this.onReport(name, report)).then(
					(stop) => {
						if (this.name === name && this.stopListening === null) this.stopListening = stop;
						else stop();
					},
					() => {}
				);
			},
			() => {
				if (this.name === name) this.unsynced = true;
			}
		);
	}

	/** Ends the binding (the node goes away). */
	dispose(): void {
		this.end();
		this.name = null;
	}

	async set(value: number): Promise<void> {
		const name = this.name;
		if (name === null || this.unsupported) return;
		const scalar = clamp(value, 0, 1);
		this.holdUntil = this.deps.now() + VOLUME_HOLD_MS;
		this.scalar = scalar;
		try {
			await this.deps.set(this.kind, name, scalar);
		} catch {
			if (this.name === name) this.unsupported = true;
			return;
		}
		await this.read(name, true);
		this.holdUntil = this.deps.now() + VOLUME_HOLD_MS;
	}

	private end(): void {
		this.stopListening?.();
		this.stopListening = null;
		if (this.name !== null) this.deps.unwatch(this.kind, this.name).catch(() => {});
	}

	private async read(name: string, forced: boolean): Promise<void> {
		let reply: DeviceVolume | null;
		try {
			reply = await this.deps.get(this.kind, name);
		} catch {
			if (this.name !== name) return;
			this.unsupported = true;
			this.scalar = this.db = null;
			return;
		}
		if (this.name !== name || (!forced && this.deps.now() < this.holdUntil)) return;
		this.unsupported = reply === null;
		this.scalar = reply?.scalar ?? null;
		this.db = reply?.db ?? null;
	}

	private onReport(name: string, report: Report): void {
		if (this.name !== name || report.kind !== this.kind || report.name !== name || this.deps.now() < this.holdUntil) return;
		this.unsupported = false;
		this.scalar = report.scalar;
		this.db = report.db ?? null;
	}
}
