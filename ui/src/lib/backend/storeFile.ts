// One store file of the shell's key-value store facility ("pipelines.json", "presets.json"): loaded once,
// then read and written by key; `save` writes the file to disk.
import { invoke } from '$lib/bridge';

export class StoreFile {
	private rid: Promise<number> | null = null;

	constructor(readonly path: string) {}

	private resource(): Promise<number> {
		// A failed load is not kept, so the next operation tries again.
		this.rid ??= invoke<number>('plugin:store|load', { path: this.path }).catch((error) => {
			this.rid = null;
			throw error;
		});
		return this.rid;
	}

	/** Loads the file when it is not loaded yet (the shell moves a damaged file aside as it loads it). */
	async open(): Promise<void> {
		await this.resource();
	}

	async get<T = unknown>(key: string): Promise<T | undefined> {
		const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: await this.resource(), key });
		return exists ? value : undefined;
	}

	async set(key: string, value: unknown): Promise<void> {
		await invoke<null>('plugin:store|set', { rid: await this.resource(), key, value });
	}

	async delete(key: string): Promise<void> {
		await invoke<boolean>('plugin:store|delete', { rid: await this.resource(), key });
	}

	async entries(): Promise<[string, unknown][]> {
		return invoke<[string, unknown][]>('plugin:store|entries', { rid: await this.resource() });
	}

	async save(): Promise<void> {
		await invoke<null>('plugin:store|save', { rid: await this.resource() });
	}
}
