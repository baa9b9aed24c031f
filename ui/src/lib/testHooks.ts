// Handles for page tests, installed only when the page runs on the in-page fake core or the developer bridge
// (never in the shell): open a dialog, publish an editor's actions, save and start a pipeline, as the later
// pages will.
import { backend } from '$lib/backend/backend';
import { invoke } from '$lib/bridge';
import type { AudioDeviceInfo, MeterEvent } from '$lib/backend/types';
import { createRawSnippet, mount } from 'svelte';
import ConfirmDialog from '$lib/components/overlays/ConfirmDialog.svelte';
import Tooltip from '$lib/components/overlays/Tooltip.svelte';
import { audioEngine } from '$lib/stores/audioEngine.svelte';
import { shownNodes } from '$lib/stores/meters.svelte';
import { modalManager, type ModalParams } from '$lib/stores/modalManager.svelte';
import { pipelineStore, type EditorActions } from '$lib/stores/pipelineStore.svelte';
import type { PipelineRecord } from '$lib/persistence/pipelineStorage';

export interface TestHooks {
	confirm(title: string, params?: ModalParams): Promise<unknown>;
	publishEditor(actions: Partial<EditorActions>): void;
	savePipeline(record: PipelineRecord): Promise<void>;
	scope(): { organizationId: string; teamId: string };
	devices(): Promise<{ inputs: AudioDeviceInfo[]; outputs: AudioDeviceInfo[] }>;
	/** Starts a stored pipeline of the current scope the way the pages do. */
	start(pipelineId: string): Promise<void>;
	stop(): Promise<void>;
	engine(): { isRunning: boolean; runningPipelineId: string | null };
	/** The recorder whose file the open editor must ask for, and the pipeline to start again after. */
	fileChoice(): { chooseFileNodeId: string | null; pendingRetryPipelineId: string | null };
	/** Mounts a button wrapped in a Tooltip into the page. */
	tooltip(text: string): void;
	/** Runs any command (those without a front-end caller, such as debug_panic). */
	invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
	/** Starts collecting "audio://meter" payloads; `meters()` returns them. */
	watchMeters(): Promise<void>;
	meters(): MeterEvent[];
	/** A stored pipeline of the current scope. */
	pipeline(id: string): Promise<PipelineRecord | null>;
	/** Calls an operation of the open editor's actions and returns its result (undefined without an editor). */
	editor(operation: keyof EditorActions, ...args: unknown[]): unknown;
}

export function installTestHooks(): void {
	const meters: MeterEvent[] = [];
	const hooks: TestHooks = {
		invoke: (command, args) => invoke(command, args),
		async watchMeters() {
			// Every node's readings, shown in a panel or not.
			shownNodes.watchEveryNode();
			await backend.onMeter((meter) => meters.push(meter));
		},
		meters: () => [...meters],
		pipeline: (id) => pipelineStore.get(id),
		editor(operation, ...args) {
			const actions = pipelineStore.editorActions as unknown as Record<string, (...a: unknown[]) => unknown> | null;
			return actions?.[operation]?.(...args);
		},
		confirm: (title, params) => modalManager.open(title, ConfirmDialog, params),
		publishEditor: (actions) => (pipelineStore.editorActions = actions as EditorActions),
		savePipeline: (record) => pipelineStore.save(record),
		scope: () => ({ ...pipelineStore.scope }),
		devices: async () => ({ inputs: await backend.listInputDevices(), outputs: await backend.listOutputDevices() }),
		async start(pipelineId) {
			const record = await pipelineStore.get(pipelineId);
			if (!record) throw new Error('Pipeline not found.');
			await audioEngine.activatePipeline(pipelineId, { nodes: record.nodes, edges: record.edges });
		},
		stop: () => audioEngine.deactivatePipeline(),
		engine: () => ({ isRunning: audioEngine.isRunning, runningPipelineId: audioEngine.runningPipelineId }),
		fileChoice: () => ({ chooseFileNodeId: audioEngine.chooseFileNodeId, pendingRetryPipelineId: audioEngine.pendingRetryPipelineId }),
		tooltip(text) {
			const target = document.querySelector('main') ?? document.body;
			const children = createRawSnippet(() => ({ render: () => '<button type="button" id="tooltip-trigger">Hover me</button>' }));
			mount(Tooltip, { target, props: { text, children } });
		}
	};
	(window as unknown as { __tesselTest: TestHooks }).__tesselTest = hooks;
}
