// The front-end's view of the native audio engine: whether a pipeline runs and which, since when, the device
// and application lists the node editors offer, and the actions that start and stop pipelines. The running
// state follows "audio://state" (and active_pipeline_id), never a start reply. It also carries the recovery
// logic: the last active pipeline starts at launch without the inputs that are not there yet and takes them
// back in as they appear (a re-check every 3 s), a failed speaker re-wires the running pipeline, and a start
// refused because a recorder's file cannot be used asks for a new file and tries again.
import { toast } from 'svelte-sonner';
import { backend } from '$lib/backend/backend';
import { dialog } from '$lib/backend/shell';
import type { AudioApplication, AudioDeviceInfo, GraphSpec } from '$lib/backend/types';
import { errorFacts, errorText } from '$lib/utils/errorText';
import type { DocumentEdge, DocumentNode } from '$lib/utils/pipelineDocument';
import { activityLog } from './activityLog.svelte';
import { pipelineStorage } from '$lib/persistence/pipelineStorage';
import { pipelineStore } from './pipelineStore.svelte';
import { recordingExtension, recordingSaveOptions } from '$lib/utils/recording';
import { nodeName, withNodeNames } from '$lib/utils/nodeNames';
import { findCycle } from '$lib/utils/graphCycles';

export const RECHECK_INTERVAL_MS = 3000;

/** The recorder node a start refused because its file cannot be used (a fact beside the error), or null. */
export function chooseFileNodeOf(error: unknown): string | null {
	return errorFacts(error).chooseFileNodeId ?? null;
}

export { recordingExtension };

interface Graph {
	nodes: DocumentNode[];
	edges: DocumentEdge[];
}

function asGraph(graph: GraphSpec): Graph {
	return graph as Graph;
}

/** The graph without the given nodes and every cable that touches one of them. */
export function reduceGraph(graph: Graph, leftOut: ReadonlySet<string>): Graph {
	if (leftOut.size === 0) return graph;
	return {
		nodes: graph.nodes.filter((node) => !leftOut.has(node.id)),
		edges: graph.edges.filter((edge) => !leftOut.has(edge.source) && !leftOut.has(edge.target))
	};
}

/**
 * What the user reads when an input stream of the running pipeline fails: the node by its name when the event
 * names one, the words for what happened, and the engine's own text beside them.
 */
export function inputErrorText(message: string, name: string | null): string {
	return `${name ? `“${name}”` : 'An input'} stopped: the microphone was disconnected (${message})`;
}

/** The words for a graph that loops, named by its nodes' names, with the engine's own text beside them. */
export function loopText(names: readonly string[], message: string): string {
	const through = names.map((name) => `“${name}”`).join(' → ');
	const path = names.length === 1 ? `${through} is fed by its own output` : `the cables run in a loop through ${through} and back`;
	return `This pipeline cannot start: ${path}. Remove one of the loop's cables. (${message})`;
}

/** A failure whose text names nodes by id, with their names beside it; the same failure when it names none. */
function named(error: unknown, nodes: readonly DocumentNode[]): unknown {
	const text = errorText(error);
	const shown = withNodeNames(text, nodes);
	return shown === text ? error : new Error(shown);
}

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
	return a.size === b.size && [...a].every((id) => b.has(id));
}

class AudioEngineStore {
	inputDevices = $state.raw<AudioDeviceInfo[]>([]);
	outputDevices = $state.raw<AudioDeviceInfo[]>([]);
	audioApplications = $state.raw<AudioApplication[]>([]);
	isRunning = $state(false);
	runningPipelineId = $state<string | null>(null);
	startedAt = $state<number | null>(null);
	chooseFileNodeId = $state<string | null>(null);
	pendingRetryPipelineId = $state<string | null>(null);
	pendingNodeIds = $state.raw<ReadonlySet<string>>(new Set());
	missingFilePaths = $state.raw<ReadonlySet<string>>(new Set());
	/** Nodes whose device failed while the pipeline runs, with the engine's text; cleared by a start or a stop. */
	nodeErrors = $state.raw<ReadonlyMap<string, string>>(new Map());
	/** The nodes of the loop that made the last start fail, for the editor to show; empty otherwise. */
	loopNodeIds = $state.raw<readonly string[]>([]);

	private lastGraph: GraphSpec | null = null;
	private fullGraph: Graph | null = null;
	private reconnectTimer: ReturnType<typeof setInterval> | null = null;
	private speakerRecovering = false;
	private unlisten: (() => void) | null = null;
	private unlistenSpeakerError: (() => void) | null = null;
	private unlistenNodeEvents: (() => void)[] = [];

	async init(): Promise<void> {
		this.unlisten = await backend.onState((state) => {
			if (state.kind === 'started') {
				this.isRunning = true;
				this.runningPipelineId = state.pipelineId;
				this.startedAt = Date.now();
				this.nodeErrors = new Map();
				this.loopNodeIds = [];
				activityLog.record('info', 'audio', 'Pipeline started');
				return;
			}
			if (state.kind === 'stopped') {
				this.stopRecheck();
				this.markStopped();
				this.nodeErrors = new Map();
				activityLog.record('info', 'audio', 'Pipeline stopped');
				return;
			}
			// A failed input does not stop the engine: the rest of the pipeline plays on, so the page asks the core
			// what runs instead of taking the error for a stop.
			const graph = this.lastGraph ? asGraph(this.lastGraph) : null;
			const name = state.nodeId && graph ? nodeName(graph.nodes, state.nodeId) : null;
			if (state.nodeId) this.nodeErrors = new Map([...this.nodeErrors, [state.nodeId, state.message]]);
			activityLog.record('error', 'audio', state.message);
			toast.error(inputErrorText(state.message, name));
			void this.followCore();
		});
		this.runningPipelineId = await backend.activePipelineId().catch(() => null);
		this.isRunning = this.runningPipelineId !== null;
		if (this.isRunning) this.startedAt = Date.now();
		const [inputs, outputs] = await Promise.allSettled([this.refreshInputDevices(), this.refreshOutputDevices()]);
		if (inputs.status === 'rejected') activityLog.record('warning', 'audio', `Input discovery failed: ${errorText(inputs.reason)}`);
		if (outputs.status === 'rejected') activityLog.record('warning', 'audio', `Output discovery failed: ${errorText(outputs.reason)}`);
		activityLog.record('info', 'audio', `Discovered ${this.inputDevices.length} inputs and ${this.outputDevices.length} outputs`);
		void this.refreshAudioApplications();
		backend.onSpeakerError(() => this.recoverSpeaker()).then(
			(unlisten) => (this.unlistenSpeakerError = unlisten),
			() => {}
		);
		// The engine marks a lost device's node (and a recorder that records silence for it) and reopens the device
		// when it comes back; the node's mark follows both.
		const listening = [
			backend.onNodeError(({ nodeId, error }) => {
				if (!this.isRunning) return;
				this.nodeErrors = new Map([...this.nodeErrors, [nodeId, error]]);
				activityLog.record('error', 'audio', error);
			}),
			backend.onNodeRecovered(({ nodeId }) => {
				if (!this.nodeErrors.has(nodeId)) return;
				const next = new Map(this.nodeErrors);
				next.delete(nodeId);
				this.nodeErrors = next;
				const graph = this.lastGraph ? asGraph(this.lastGraph) : null;
				activityLog.record('info', 'audio', `${(graph && nodeName(graph.nodes, nodeId)) ?? nodeId} is back`);
			})
		];
		for (const promise of listening) promise.then((unlisten) => this.unlistenNodeEvents.push(unlisten), () => {});
	}

	destroy(): void {
		this.unlisten?.();
		this.unlistenSpeakerError?.();
		for (const unlisten of this.unlistenNodeEvents.splice(0)) unlisten();
		this.unlisten = this.unlistenSpeakerError = null;
		this.stopRecheck();
	}

	/**
	 * Takes the running state from the core (`active_pipeline_id`, or `is_pipeline_running` when that fails);
	 * resolves true when a pipeline runs. Nothing changes when neither answers.
	 */
	async followCore(): Promise<boolean> {
		let running: boolean;
		let id: string | null = null;
		try {
			id = await backend.activePipelineId();
			running = id !== null;
		} catch {
			try {
				running = await backend.isPipelineRunning();
			} catch {
				return this.isRunning;
			}
			id = running ? this.runningPipelineId : null;
		}
		if (!running) {
			if (this.isRunning) {
				this.stopRecheck();
				this.markStopped();
			}
			return false;
		}
		this.runningPipelineId = id;
		if (!this.isRunning) {
			this.isRunning = true;
			this.startedAt = Date.now();
		}
		return true;
	}

	private markStopped(): void {
		this.isRunning = false;
		this.runningPipelineId = null;
		this.startedAt = null;
	}

	private recoverSpeaker(): void {
		if (this.speakerRecovering || this.lastGraph === null || !this.isRunning) return;
		this.speakerRecovering = true;
		backend
			.reconcilePipeline(this.lastGraph)
			.catch((error) => {
				if (errorFacts(error).notRunning) return;
				this.markStopped();
				toast.error(errorText(error));
			})
			.finally(() => (this.speakerRecovering = false));
	}

	async refreshInputDevices(): Promise<void> {
		this.inputDevices = await backend.listInputDevices();
	}

	async refreshOutputDevices(): Promise<void> {
		this.outputDevices = await backend.listOutputDevices();
	}

	/** Lists the applications (none when listing fails); their icons are asked for without waiting. */
	async refreshAudioApplications(): Promise<void> {
		const apps = await backend.listAudioApplications().catch(() => [] as AudioApplication[]);
		this.audioApplications = apps;
		if (apps.length === 0) return;
		backend.getAppIcons(apps.map((app) => app.bundleId)).then(
			(icons) => {
				if (this.audioApplications !== apps) return;
				this.audioApplications = apps.map((app) => (icons[app.bundleId] ? { ...app, icon: icons[app.bundleId] } : app));
			},
			() => {}
		);
	}

	/** Starts a pipeline; resolves when started or when a new recording file is being chosen. */
	async activatePipeline(pipelineId: string, graph: GraphSpec): Promise<void> {
		// A page that missed a start or took an error for a stop would send a start the core refuses as "already
		// running": the core is asked first, and a running pipeline is shown as running instead.
		if (await this.followCore()) return;
		this.lastGraph = graph;
		try {
			await backend.startPipeline(pipelineId, graph);
		} catch (error) {
			if (await this.handleChooseFile(error, pipelineId, graph)) return;
			if (!(await this.startedLate(error, pipelineId))) {
				await this.followCore();
				throw this.explainStartFailure(error, graph);
			}
		}
		this.runningPipelineId = pipelineId;
		await pipelineStorage.setActivePipelineId(pipelineStore.scope, pipelineId).catch(() => {});
	}

	/**
	 * A graph that loops cannot start, and the engine says so naming one node by its id: the page finds the loop
	 * itself, marks its nodes and says it with their names, keeping the engine's text beside them.
	 */
	private explainStartFailure(error: unknown, graph: GraphSpec): unknown {
		const { nodes, edges } = asGraph(graph);
		const loop = findCycle(
			nodes.map((node) => node.id),
			edges
		);
		this.loopNodeIds = loop ?? [];
		if (!loop) return named(error, nodes);
		return new Error(loopText(loop.map((id) => nodeName(nodes, id) ?? id), errorText(error)));
	}

	/**
	 * A start whose answer timed out may still have been applied by the engine: ask which pipeline runs, so a
	 * pipeline that plays is never shown as stopped (its "started" announcement may come later or not at all).
	 */
	private async startedLate(error: unknown, pipelineId: string): Promise<boolean> {
		if (!errorFacts(error).timedOut) return false;
		const active = await backend.activePipelineId().catch(() => null);
		if (active !== pipelineId) return false;
		if (!this.isRunning) {
			this.isRunning = true;
			this.startedAt = Date.now();
		}
		return true;
	}

	private async handleChooseFile(error: unknown, pipelineId: string, graph: GraphSpec): Promise<boolean> {
		const nodeId = chooseFileNodeOf(error);
		if (nodeId === null) return false;
		if (pipelineStore.editorActions) {
			this.chooseFileNodeId = nodeId;
			this.pendingRetryPipelineId = pipelineId;
			return true;
		}
		const node = asGraph(graph).nodes.find((candidate) => candidate.id === nodeId);
		if (!node) return true;
		const format = node.data?.format as { kind?: unknown } | undefined;
		const path = await dialog.save(recordingSaveOptions(format?.kind));
		if (!path) return true;
		const patch = (n: DocumentNode) => (n.id === nodeId ? { ...n, data: { ...n.data, filePath: path, allowOverwrite: true } } : n);
		const changed = { ...asGraph(graph), nodes: asGraph(graph).nodes.map(patch) };
		const scope = pipelineStore.scope;
		// The list shows the changed pipeline once it is stored.
		void (async () => {
			const record = await pipelineStorage.get(scope, pipelineId);
			if (!record) return;
			await pipelineStorage.save(scope, { ...record, nodes: record.nodes.map(patch), updatedAt: Date.now() });
			await pipelineStore.refreshPipeline(pipelineId);
		})().catch(() => {});
		await this.activatePipeline(pipelineId, changed);
		return true;
	}

	async deactivatePipeline(): Promise<void> {
		this.stopRecheck();
		await backend.stopPipeline();
		await pipelineStorage.setActivePipelineId(pipelineStore.scope, null).catch(() => {});
	}

	/** Starts the last active pipeline of the current scope, if any; a failed start is shown, never thrown. */
	async autoActivateOnLaunch(): Promise<void> {
		if (this.isRunning) return;
		const id = await pipelineStorage.getActivePipelineId(pipelineStore.scope).catch(() => null);
		if (!id) return;
		const record = await pipelineStorage.get(pipelineStore.scope, id).catch(() => null);
		if (!record || (typeof record.version === 'number' && record.version > 1)) return;
		this.fullGraph = { nodes: record.nodes, edges: record.edges };
		this.pendingNodeIds = await this.unresolvedInputs(this.fullGraph);
		const graph = reduceGraph(this.fullGraph, this.pendingNodeIds);
		try {
			await backend.startPipeline(id, graph);
		} catch (error) {
			this.reportError(error);
			return;
		}
		this.lastGraph = graph;
		this.runningPipelineId = id;
		this.startRecheck();
	}

	/** Application-audio inputs whose application is not listed and audio files that do not exist. */
	private async unresolvedInputs(graph: Graph): Promise<Set<string>> {
		await this.refreshAudioApplications();
		const unresolved = new Set<string>();
		const listed = new Set(this.audioApplications.map((app) => app.bundleId));
		for (const node of graph.nodes) {
			const bundleId = node.data?.bundleId;
			if (node.kind === 'appAudio' && typeof bundleId === 'string' && bundleId !== '' && !listed.has(bundleId)) unresolved.add(node.id);
		}
		const files = graph.nodes.filter((node) => node.kind === 'audioFile' && typeof node.data?.filePath === 'string' && node.data.filePath !== '');
		const paths = [...new Set(files.map((node) => node.data.filePath as string))];
		const exists = await Promise.all(paths.map((path) => backend.pathExists(path).catch(() => true)));
		const missing = new Set(paths.filter((_, i) => !exists[i]));
		this.missingFilePaths = missing;
		for (const node of files) if (missing.has(node.data.filePath as string)) unresolved.add(node.id);
		return unresolved;
	}

	private startRecheck(): void {
		this.stopRecheck();
		this.reconnectTimer = setInterval(() => void this.recheck(), RECHECK_INTERVAL_MS);
	}

	private stopRecheck(): void {
		if (this.reconnectTimer !== null) clearInterval(this.reconnectTimer);
		this.reconnectTimer = null;
	}

	private async recheck(): Promise<void> {
		const full = this.fullGraph;
		if (this.pendingNodeIds.size === 0 || full === null || !this.isRunning) {
			this.stopRecheck();
			return;
		}
		const unresolved = await this.unresolvedInputs(full);
		// The sets are compared, not their sizes: one input coming back while another goes away is a change.
		if (sameSet(unresolved, this.pendingNodeIds)) return;
		this.pendingNodeIds = unresolved;
		try {
			await this.restartWith(reduceGraph(full, unresolved));
		} catch {
			return;
		}
		if (unresolved.size === 0) this.stopRecheck();
	}

	/**
	 * Re-wires the running pipeline to `graph`; a pipeline the engine no longer runs is started again under its
	 * id, and a recorder whose file cannot be used is handed to its node. Other failures reject.
	 */
	restartPipeline(graph: GraphSpec): Promise<void> {
		return this.restartWith(graph);
	}

	private async restartWith(graph: GraphSpec): Promise<void> {
		this.lastGraph = graph;
		try {
			await backend.reconcilePipeline(graph);
			return;
		} catch (reconcileError) {
			let failure: unknown = reconcileError;
			if (errorFacts(reconcileError).notRunning) {
				if (this.runningPipelineId === null) throw reconcileError;
				try {
					await backend.startPipeline(this.runningPipelineId, graph);
					return;
				} catch (startError) {
					failure = startError;
				}
			}
			const nodeId = chooseFileNodeOf(failure);
			if (nodeId === null) throw named(failure, asGraph(graph).nodes);
			this.chooseFileNodeId = nodeId;
			this.pendingRetryPipelineId = null;
		}
	}

	reportError(error: unknown): void {
		toast.error(errorText(error));
	}

	get graph(): GraphSpec | null {
		return this.lastGraph;
	}
}

export const audioEngine = new AudioEngineStore();

const twoFigures = (n: number) => (n < 10 ? `0${n}` : `${n}`);

/** Whole seconds as "m:ss" below an hour and "h:mm:ss" from an hour on (made once a second: no more than the text). */
export function formatRunningTime(totalSeconds: number): string {
	const seconds = Math.max(0, Math.floor(totalSeconds));
	const h = Math.floor(seconds / 3600);
	const m = Math.floor((seconds % 3600) / 60);
	const s = seconds % 60;
	return h > 0 ? `${h}:${twoFigures(m)}:${twoFigures(s)}` : `${m}:${twoFigures(s)}`;
}
