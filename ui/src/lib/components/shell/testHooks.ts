// Handles for page tests, installed only when the page runs on the in-page fake core (never in the shell or on
// the developer bridge): open a dialog, publish an editor's actions, save a pipeline, as the later pages will.
import ConfirmDialog from '$lib/components/overlays/ConfirmDialog.svelte';
import { modalManager, type ModalParams } from '$lib/stores/modalManager.svelte';
import { pipelineStore, type EditorActions } from '$lib/stores/pipelineStore.svelte';
import type { PipelineRecord } from '$lib/stores/pipelineStorage';

export interface TestHooks {
	confirm(title: string, params?: ModalParams): Promise<unknown>;
	publishEditor(actions: Partial<EditorActions>): void;
	savePipeline(record: PipelineRecord): Promise<void>;
	scope(): { organizationId: string; teamId: string };
}

export function installTestHooks(): void {
	const hooks: TestHooks = {
		confirm: (title, params) => modalManager.open(title, ConfirmDialog, params),
		publishEditor: (actions) => (pipelineStore.editorActions = actions as EditorActions),
		savePipeline: (record) => pipelineStore.save(record),
		scope: () => ({ ...pipelineStore.scope })
	};
	(window as unknown as { __tesselTest: TestHooks }).__tesselTest = hooks;
}
