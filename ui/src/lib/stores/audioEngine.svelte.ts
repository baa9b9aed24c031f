// The front-end's view of the native audio engine: whether a pipeline runs and which, since when, and the
// actions that start and stop pipelines. The running state follows "audio://state" only (and
// active_pipeline_id at start-up), never a command reply. The shell drives init, auto-activation and destroy.
import { toast } from 'svelte-sonner';
import { backend } from '$lib/backend/backend';
import type { AudioDeviceInfo, GraphSpec } from '$lib/backend/types';
import { errorText } from '$lib/utils/errorText';
import { activityLog } from './activityLog.svelte';
import { pipelineStorage } from './pipelineStorage';
import { pipelineStore } from './pipelineStore.svelte';

class AudioEngineStore {
	inputDevices = $state.raw<AudioDeviceInfo[]>([]);
	outputDevices = $state.raw<AudioDeviceInfo[]>([]);
	isRunning = $state(false);
	runningPipelineId = $state<string | null>(null);
	startedAt = $state<number | null>(null);
	private lastGraph: GraphSpec | null = null;
	private unlisten: (() => void) | null = null;

	async init(): Promise<void> {
		this.unlisten = await backend.onState((state) => {
			if (state.kind === 'started') {
				this.isRunning = true;
				this.runningPipelineId = state.pipelineId;
				this.startedAt = Date.now();
				activityLog.record('info', 'audio', 'Pipeline started');
				return;
			}
			this.isRunning = false;
			this.runningPipelineId = null;
			this.startedAt = null;
			if (state.kind === 'stopped') activityLog.record('info', 'audio', 'Pipeline stopped');
			else {
				activityLog.record('error', 'audio', state.message);
				toast.error(state.message);
			}
		});
		this.runningPipelineId = await backend.activePipelineId().catch(() => null);
		this.isRunning = this.runningPipelineId !== null;
		if (this.isRunning) this.startedAt = Date.now();
		const [inputs, outputs] = await Promise.allSettled([this.refreshInputDevices(), this.refreshOutputDevices()]);
		if (inputs.status === 'rejected') activityLog.record('warning', 'audio', `Input discovery failed: ${errorText(inputs.reason)}`);
		if (outputs.status === 'rejected') activityLog.record('warning', 'audio', `Output discovery failed: ${errorText(outputs.reason)}`);
		activityLog.record('info', 'audio', `Discovered ${this.inputDevices.length} inputs and ${this.outputDevices.length} outputs`);
	}

	destroy(): void {
		this.unlisten?.();
		this.unlisten = null;
	}

	async refreshInputDevices(): Promise<void> {
		this.inputDevices = await backend.listInputDevices();
	}

	async refreshOutputDevices(): Promise<void> {
		this.outputDevices = await backend.listOutputDevices();
	}

	/** Starts a pipeline; running state follows from the "started" event. */
	async activatePipeline(pipelineId: string, graph: GraphSpec): Promise<void> {
		this.lastGraph = graph;
		await backend.startPipeline(pipelineId, graph);
		this.runningPipelineId = pipelineId;
		await pipelineStorage.setActivePipelineId(pipelineStore.scope, pipelineId).catch(() => {});
	}

	async deactivatePipeline(): Promise<void> {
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
		const graph = { nodes: record.nodes, edges: record.edges };
		try {
			await backend.startPipeline(id, graph);
		} catch (error) {
			this.reportError(error);
			return;
		}
		this.lastGraph = graph;
		this.runningPipelineId = id;
	}

	reportError(error: unknown): void {
		toast.error(errorText(error));
	}

	get graph(): GraphSpec | null {
		return this.lastGraph;
	}
}

export const audioEngine = new AudioEngineStore();
