// In-page stand-ins for the shell's facilities (store files, OS facts, window, dialogs, opener, clipboard, launch at
// login, the updater's install),
// used when no shell is present: by the fake core and by the developer WebSocket bridge, whose headless core
// has no facilities. Store files persist in the page's local storage, so they survive a reload.

export interface PageFacilityOptions {
	platform?: string;
	osVersion?: string;
	arch?: string;
	appVersion?: string;
	shellVersion?: string;
	/** Store files to start with when the page's local storage holds none yet: file name -> entries. */
	stores?: Record<string, Record<string, unknown>>;
	/** Path the save and open dialogs answer with (null: the user cancelled). */
	dialogPath?: string | null;
	/** When set, registering a global shortcut fails with this text. */
	shortcutError?: string;
	/**
	 * What installing an update does: the download's announced length (null: none), the pieces it reports, whether
	 * it then waits for `finishInstall`, and the failure it ends with (none: it installs). Without it the page
	 * offers no updater.
	 */
	update?: { contentLength?: number | null; chunks?: number[]; hold?: boolean; error?: string };
	/**
	 * Store commands take their arguments at once and answer in a later task, as the shell's store does across
	 * the bridge, instead of within the caller's task. The page benches set it, so that a task of the page holds
	 * its own work and not the stand-in's copies and local-storage writes.
	 */
	storeInLaterTask?: boolean;
}

export interface FacilityCall {
	command: string;
	args: Record<string, unknown>;
}

const STORAGE_PREFIX = 'tessel-store:';

/** `value`, handed back in a task of its own (a message, which the page clock does not hold). */
function laterTask<T>(value: T): Promise<T> {
	return new Promise((resolve) => {
		const channel = new MessageChannel();
		channel.port1.onmessage = () => {
			channel.port1.close();
			resolve(value);
		};
		channel.port2.postMessage(null);
	});
}

export class PageFacilities {
	readonly calls: FacilityCall[] = [];
	/** When set, saving a store file fails with this text (tests of write failures). */
	failSaves: string | null = null;
	private readonly files = new Map<string, Map<string, unknown>>();
	private readonly rids = new Map<number, string>();
	private nextRid = 1;
	private autostart = false;
	private releaseInstall: (() => void) | null = null;
	/** Sends an event to the page's listeners (set by the fake core). */
	emit: (event: string, payload: unknown) => void = () => {};

	constructor(private readonly options: PageFacilityOptions = {}) {}

	/** Lets a held update install go on. */
	finishInstall(): void {
		this.releaseInstall?.();
	}

	private async installUpdate(rid: number): Promise<null> {
		const update = this.options.update;
		if (!update) throw 'the updater is not available in this page';
		const send = (event: string, data: Record<string, unknown>) => this.emit('updater://download', { rid, event, data });
		send('Started', { contentLength: update.contentLength ?? null });
		for (const chunkLength of update.chunks ?? []) send('Progress', { chunkLength });
		if (update.hold) await new Promise<void>((resolve) => (this.releaseInstall = resolve));
		if (update.error) throw update.error;
		send('Finished', {});
		return null;
	}

	platform(): string {
		return this.options.platform ?? 'linux';
	}

	/** The entries of a store file as last saved (what a restart would read). */
	savedFile(path: string): Record<string, unknown> | null {
		const text = localStorage.getItem(STORAGE_PREFIX + path);
		return text === null ? null : (JSON.parse(text) as Record<string, unknown>);
	}

	async call(command: string, args: Record<string, unknown>): Promise<unknown> {
		this.calls.push({ command, args });
		const match = /^plugin:([a-z-]+)\|([a-z_]+)$/.exec(command);
		if (!match) throw `Command ${command} not found`;
		const [, facility, name] = match;
		switch (facility) {
			case 'store':
				if (!this.options.storeInLaterTask) return this.store(name, args);
				return laterTask(structuredClone(args)).then((sent) => this.store(name, sent));
			case 'os':
				if (name === 'platform') return this.platform();
				if (name === 'version') return this.options.osVersion ?? '6.1.0';
				if (name === 'arch') return this.options.arch ?? 'x86_64';
				break;
			case 'app':
				if (name === 'version') return this.options.appVersion ?? '0.5.16';
				if (name === 'shell_version') return this.options.shellVersion ?? '0.1.0';
				if (name === 'name') return 'Qova Tessel';
				break;
			case 'window':
				if (['minimize', 'toggle_maximize', 'close', 'start_dragging'].includes(name)) return null;
				break;
			case 'dialog':
				if (name === 'open' || name === 'save') return this.options.dialogPath ?? null;
				break;
			case 'global-shortcut':
				if (name === 'register' && this.options.shortcutError) throw this.options.shortcutError;
				if (name === 'register' || name === 'unregister') return null;
				break;
			case 'opener':
				if (name === 'open_url' || name === 'reveal_item_in_dir') return null;
				break;
			case 'clipboard-manager':
				// The browser's own clipboard stands in for the desktop's.
				if (name === 'write_text') return navigator.clipboard.writeText(String(args.text)).then(() => null);
				break;
			case 'autostart':
				if (name === 'is_enabled') return this.autostart;
				if (name === 'enable' || name === 'disable') {
					this.autostart = name === 'enable';
					return null;
				}
				break;
			case 'updater':
				if (name === 'download_and_install') return this.installUpdate(Number(args.rid));
				break;
			case 'resources':
				if (name === 'close') return null;
				break;
			case 'process':
				if (name === 'restart') {
					location.reload();
					return null;
				}
				break;
		}
		throw `Command ${command} not allowed by ACL`;
	}

	private file(path: string): Map<string, unknown> {
		let entries = this.files.get(path);
		if (!entries) {
			const saved = this.savedFile(path) ?? this.options.stores?.[path] ?? {};
			entries = new Map(Object.entries(structuredClone(saved)));
			this.files.set(path, entries);
		}
		return entries;
	}

	private byRid(args: Record<string, unknown>): { path: string; entries: Map<string, unknown> } {
		const path = this.rids.get(Number(args.rid));
		if (path === undefined) throw 'store resource not found';
		return { path, entries: this.file(path) };
	}

	private store(name: string, args: Record<string, unknown>): unknown {
		if (name === 'load' || name === 'get_store') {
			const path = String(args.path);
			for (const [rid, known] of this.rids) if (known === path) return rid;
			if (name === 'get_store') return null;
			this.file(path);
			const rid = this.nextRid++;
			this.rids.set(rid, path);
			return rid;
		}
		const { path, entries } = this.byRid(args);
		const key = String(args.key);
		switch (name) {
			case 'get':
				return entries.has(key) ? [structuredClone(entries.get(key)), true] : [null, false];
			case 'set':
				entries.set(key, structuredClone(args.value));
				return null;
			case 'has':
				return entries.has(key);
			case 'delete':
				return entries.delete(key);
			case 'keys':
				return [...entries.keys()];
			case 'values':
				return structuredClone([...entries.values()]);
			case 'entries':
				return structuredClone([...entries.entries()]);
			case 'length':
				return entries.size;
			case 'clear':
			case 'reset':
				entries.clear();
				return null;
			case 'reload':
				this.files.delete(path);
				this.file(path);
				return null;
			case 'save':
				if (this.failSaves !== null) throw this.failSaves;
				localStorage.setItem(STORAGE_PREFIX + path, JSON.stringify(Object.fromEntries(entries)));
				return null;
		}
		throw `Command plugin:store|${name} not found`;
	}
}
