// Pass-throughs to the desktop shell's facilities used beside the facade: file dialogs, opener, clipboard, launch
// at login, restart, the updater, OS and application facts, global shortcuts, and the window of the undecorated main
// window.
import { invoke, listen, platform } from '$lib/bridge';

export interface DialogFilter {
	name: string;
	extensions: string[];
}
export interface DialogOptions {
	title?: string;
	defaultPath?: string;
	filters?: DialogFilter[];
	multiple?: boolean;
	directory?: boolean;
}

export const dialog = {
	save: (options: DialogOptions) => invoke<string | null>('plugin:dialog|save', { options: Object.freeze({ ...options }) }),
	open: (options: DialogOptions) => invoke<string | string[] | null>('plugin:dialog|open', { options: Object.freeze({ ...options }) })
};

export const opener = {
	openUrl: (url: string) => invoke<null>('plugin:opener|open_url', { url }),
	revealItemInDir: (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { path })
};

/**
 * The desktop's clipboard, written by the shell: the web view's own refuses a write that does not follow a click at
 * once, as when the text is gathered first.
 */
export const clipboard = {
	writeText: (text: string) => invoke<null>('plugin:clipboard-manager|write_text', { text })
};

export const autostart = {
	isEnabled: () => invoke<boolean>('plugin:autostart|is_enabled'),
	enable: () => invoke<null>('plugin:autostart|enable'),
	disable: () => invoke<null>('plugin:autostart|disable')
};

export const processFacility = {
	restart: () => invoke<null>('plugin:process|restart')
};

/** A download's progress as the updater reports it. */
export type UpdateDownloadEvent =
	| { event: 'Started'; data: { contentLength: number | null } }
	| { event: 'Progress'; data: { chunkLength: number } }
	| { event: 'Finished'; data: Record<string, never> };

/** The shell's updater: installs an update that check_for_updates found, by its resource id. */
export const updater = {
	/** Downloads, verifies and installs in one step, calling `onEvent` with the download's progress. */
	async downloadAndInstall(rid: number, onEvent: (event: UpdateDownloadEvent) => void): Promise<void> {
		const unlisten = await listen<{ rid: number } & UpdateDownloadEvent>('updater://download', (event) => {
			if (event.payload?.rid === rid) onEvent(event.payload);
		});
		try {
			await invoke<null>('plugin:updater|download_and_install', { rid });
		} finally {
			unlisten();
		}
	},
	close: (rid: number) => invoke<null>('plugin:resources|close', { rid })
};

export const os = {
	/** Read synchronously: the shell injects it at document start. */
	platform: () => platform(),
	version: () => invoke<string>('plugin:os|version'),
	arch: () => invoke<string>('plugin:os|arch')
};

export const app = {
	version: () => invoke<string>('plugin:app|version'),
	shellVersion: () => invoke<string>('plugin:app|shell_version')
};

/** The calling window: the shell acts on the web view's own window. */
export const currentWindow = {
	minimize: () => invoke<null>('plugin:window|minimize'),
	toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
	close: () => invoke<null>('plugin:window|close'),
	startDragging: () => invoke<null>('plugin:window|start_dragging')
};

/** Windows and Linux draw their own window buttons; an unreadable platform counts as neither. */
export function drawsWindowButtons(): boolean {
	const name = platform();
	return name === 'windows' || name === 'linux';
}

export type ShortcutState = 'Pressed' | 'Released';

/** System-wide shortcuts: each press and release of a registered accelerator arrives as an event. */
export const globalShortcut = {
	/** Registers the accelerator and calls `handler` with its presses and releases; resolves with the unlisten. */
	async register(accelerator: string, handler: (state: ShortcutState) => void): Promise<() => void> {
		const unlisten = await listen<{ shortcut: string; state: ShortcutState }>('global-shortcut://event', (event) => {
			if (event.payload?.shortcut === accelerator) handler(event.payload.state);
		});
		try {
			await invoke<null>('plugin:global-shortcut|register', { shortcuts: [accelerator] });
		} catch (error) {
			unlisten();
			throw error;
		}
		return unlisten;
	},
	unregister: (accelerator: string) => invoke<null>('plugin:global-shortcut|unregister', { shortcuts: [accelerator] })
};
