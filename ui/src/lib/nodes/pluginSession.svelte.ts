// What the plug-in node knows of its plug-in beyond its data: the core's scan, whether the running engine has
// the chosen plug-in loaded (polled every 400 ms while it can answer), its editor window, and while they are
// shown its parameters (polled every 500 ms). A status or parameter reply overtaken by a newer one is dropped,
// and so is a parameter read asked before the user's own slider move; a state reply counts only for the
// plug-in it was asked of. The panel drives it (`follow`, `showParameters`) and renders its fields.
import { backend } from '$lib/backend/backend';
import type { PluginDescriptor, PluginParamRecord, PluginStatus } from '$lib/backend/types';
import { errorText } from '$lib/utils/errorText';
import { windowTimers, type Timers } from '$lib/utils/timers';
import { keepsState, mergeParams, pluginChoice, readDescriptors, readParams, readStatus, unloadedStatus, type PluginParam } from '$lib/utils/plugin';
import type { KindData, NodeData } from './nodeDataDefaults';

/** How often the load status and the shown parameters are read while they can answer. */
export const STATUS_POLL_MS = 400;
export const PARAM_POLL_MS = 500;
/** Slider moves reach the stored state this long after the last one (the editor's close saves it too). */
export const STATE_SAVE_DELAY_MS = 1000;

type PluginData = KindData<'plugin'>;

/** The commands and timers the session uses; the facade and the window's timers unless a test hands in others. */
export interface PluginDeps extends Timers {
	scan(): Promise<PluginDescriptor[]>;
	status(nodeId: string): Promise<PluginStatus>;
	params(nodeId: string): Promise<PluginParamRecord[]>;
	updateEffect(nodeId: string, data: NodeData): Promise<unknown>;
	state(nodeId: string): Promise<string | null>;
	openEditor(nodeId: string, title: string): Promise<unknown>;
	closeEditor(nodeId: string): Promise<unknown>;
	onEditorClosed(callback: (nodeId: string) => void): Promise<() => void>;
}

const facadeDeps: PluginDeps = {
	scan: backend.scanPlugins,
	status: backend.pluginStatus,
	params: backend.getPluginParams,
	updateEffect: backend.updateEffect,
	state: backend.getPluginState,
	openEditor: backend.openPluginEditor,
	closeEditor: backend.closePluginEditor,
	onEditorClosed: backend.onPluginEditorClosed,
	...windowTimers
};

export class PluginSession {
	list = $state.raw<PluginDescriptor[]>([]);
	scanning = $state(false);
	scanned = $state(false);
	status = $state.raw<PluginStatus>(unloadedStatus());
	editorOpen = $state(false);
	editorError = $state<string | null>(null);
	params = $state<PluginParam[]>([]);
	/** The plug-in followed and whether the engine runs, as the panel last said (written by `follow` only). */
	path = $state('');
	running = $state(false);

	/** Counts the user's slider moves, so a parameter read asked before one does not undo it. */
	private moves = 0;
	private stopStatusPoll: (() => void) | null = null;
	private stopParamPoll: (() => void) | null = null;
	private cancelSave: (() => void) | null = null;
	private stopListening: (() => void) | null = null;
	private disposed = false;

	constructor(
		private readonly nodeId: string,
		/** The node's data of this moment. */
		private readonly data: () => PluginData,
		/** Merges a change into the node's data. */
		private readonly write: (patch: Partial<PluginData>) => void,
		private readonly deps: PluginDeps = facadeDeps
	) {}

	/** The engine has the followed plug-in loaded. */
	readonly loaded = $derived(this.path !== '' && this.status.path === this.path);
	readonly loading = $derived(this.path !== '' && this.running && !this.loaded);
	readonly editorAvailable = $derived(this.loaded && this.running);

	/** Scans once and listens for the plug-in's editor window closing; the panel calls it when shown. */
	start(): void {
		if (!this.scanned) void this.scan();
		this.deps
			.onEditorClosed((closed) => {
				if (closed !== this.nodeId) return;
				this.editorOpen = false;
				this.saveState();
			})
			.then(
				(stop) => (this.disposed ? stop() : (this.stopListening = stop)),
				() => {}
			);
	}

	/** Ends the polls, the pending state save and the listener (the panel goes away); no editor is closed. */
	dispose(): void {
		this.disposed = true;
		this.stopStatusPoll?.();
		this.stopParamPoll?.();
		this.cancelSave?.();
		this.stopListening?.();
		this.stopStatusPoll = this.stopParamPoll = this.cancelSave = this.stopListening = null;
	}

	async scan(): Promise<void> {
		if (this.scanning) return;
		this.scanning = true;
		try {
			this.list = readDescriptors(await this.deps.scan());
		} catch {
			this.list = [];
		} finally {
			this.scanning = false;
			this.scanned = true;
		}
	}

	/** Picks the scan entry `uid` (null, or one no longer listed, clears the choice and its saved state). */
	choose(uid: string | null): void {
		this.write(pluginChoice(this.list, uid));
	}

	/**
	 * Follows the node's plug-in and the engine's running flag: the load status starts over (and an editor is
	 * taken as closed once the engine stops), then is polled while a plug-in is chosen and the engine runs.
	 */
	follow(path: string, running: boolean): void {
		this.stopStatusPoll?.();
		this.stopStatusPoll = null;
		this.path = path;
		this.running = running;
		this.status = unloadedStatus();
		this.editorError = null;
		if (!running) this.editorOpen = false;
		if (path === '' || !running || this.disposed) return;
		let active = true;
		let sent = 0;
		let applied = 0;
		const ask = () => {
			const request = ++sent;
			this.deps.status(this.nodeId).then(
				(reply) => {
					const next = readStatus(reply);
					if (!active || next === null || request < applied) return;
					applied = request;
					this.status = next;
				},
				() => {}
			);
		};
		ask();
		const stop = this.deps.every(ask, STATUS_POLL_MS);
		this.stopStatusPoll = () => {
			active = false;
			stop();
		};
	}

	/** Reads the parameters now and every 500 ms while `shown` (the switch is on and the editor available). */
	showParameters(shown: boolean): void {
		this.stopParamPoll?.();
		this.stopParamPoll = null;
		if (!shown || this.disposed) {
			this.params = [];
			return;
		}
		let active = true;
		let sent = 0;
		let applied = 0;
		const read = () => {
			const request = ++sent;
			const movesBefore = this.moves;
			this.deps
				.params(this.nodeId)
				.then(readParams, () => [])
				.then((next) => {
					if (!active || request < applied) return;
					applied = request;
					// A slider moved while this read was out: its value stands until the next read.
					if (movesBefore !== this.moves) return;
					this.params = mergeParams(this.params, next);
				});
		};
		read();
		const stop = this.deps.every(read, PARAM_POLL_MS);
		this.stopParamPoll = () => {
			active = false;
			stop();
		};
	}

	/** A slider move: shown at once, sent to the running plug-in, and saved into the state a second later. */
	move(param: PluginParam, value: number): void {
		this.moves++;
		param.value = value;
		this.deps.updateEffect(this.nodeId, { pluginParams: { [param.id]: value } }).catch(() => {});
		this.cancelSave?.();
		this.cancelSave = this.deps.after(() => this.saveState(), STATE_SAVE_DELAY_MS);
	}

	/** Stores the running plug-in's state, unless the plug-in changed meanwhile or the state did not. */
	saveState(): void {
		this.cancelSave?.();
		this.cancelSave = null;
		const asked = this.data().path;
		this.deps.state(this.nodeId).then(
			(reply) => {
				if (keepsState(asked, this.data().path, reply, this.data().state)) this.write({ state: reply });
			},
			() => {}
		);
	}

	/** Opens or closes the plug-in's editor window; a failure restores the flag and shows its text. */
	async toggleEditor(title: string): Promise<void> {
		const wasOpen = this.editorOpen;
		this.editorError = null;
		this.editorOpen = !wasOpen;
		try {
			if (wasOpen) {
				this.saveState();
				await this.deps.closeEditor(this.nodeId);
			} else {
				await this.deps.openEditor(this.nodeId, title);
			}
		} catch (error) {
			this.editorOpen = wasOpen;
			this.editorError = errorText(error);
			if (!wasOpen) this.status = { ...this.status, hasEditor: false };
		}
	}

	toggleBypass(): void {
		const bypassed = !this.data().bypassed;
		this.write({ bypassed });
		this.deps.updateEffect(this.nodeId, { bypassed }).catch(() => {});
	}
}
