// The pipelines of the current workspace scope as the pages see them, with the scope switching that follows the
// signed-in team. Every result is guarded by a generation counter, so a late answer of an older scope load or
// refresh never lands in the newer scope. The open editor publishes its action table and clipboard here.
import type { NodeData } from '$lib/nodes/nodeDataDefaults';
import { toast } from 'svelte-sonner';
import { errorText } from '$lib/utils/errorText';
import type { PipelineDocument } from '$lib/utils/pipelineDocument';
import { LOCAL_SCOPE, readScope, sameScope, type WorkspaceScope } from '$lib/utils/workspaceScope';
import { activityLog } from './activityLog.svelte';
import { byNewest, pipelineStorage, type DamagedStoreNotice, type PipelineRecord, type PipelineSnapshot } from '$lib/persistence/pipelineStorage';

export const INVALID_SCOPE = 'A valid organization and team are required.';

/** What the open editor offers the rest of the front-end (undo from the menu, the Start button, ...). */
export interface EditorActions {
	getSnapshot(): Omit<PipelineDocument, 'version'>;
	revertToSnapshot(document: Pick<PipelineDocument, 'nodes' | 'edges'>): void;
	undo(): void;
	redo(): void;
	addNode(kind: string, position?: { x: number; y: number }): void;
	addNodeWithData(kind: string, data: NodeData, position?: { x: number; y: number }): void;
	copySelection(): void;
	paste(): void;
	selectAll(): void;
	canUndo(): boolean;
	canRedo(): boolean;
}

class PipelineStore {
	pipelines = $state.raw<PipelineRecord[]>([]);
	scope = $state.raw<WorkspaceScope>({ ...LOCAL_SCOPE });
	initialized = $state(false);
	switching = $state(false);
	editorActions = $state.raw<EditorActions | null>(null);
	clipboard = $state.raw<unknown>(null);
	lastSavedAt = $state(0);
	/** Damaged copies of the store file that the pipeline list tells the user about. */
	damagedFiles = $state.raw<DamagedStoreNotice[]>([]);
	generation = 0;

	emptyPipeline(id: string, name: string): PipelineRecord {
		return pipelineStorage.emptyPipeline(id, name);
	}

	async init(scope?: WorkspaceScope): Promise<void> {
		if (this.initialized) {
			if (scope) await this.switchScope(scope);
			return;
		}
		const generation = ++this.generation;
		void this.readDamagedFiles();
		const last = await pipelineStorage.getLastScope();
		if (generation === this.generation) await this.load(scope ?? last, generation);
	}

	private async readDamagedFiles(): Promise<void> {
		try {
			this.damagedFiles = await pipelineStorage.damagedFiles();
		} catch (error) {
			activityLog.record('error', 'storage', errorText(error));
		}
	}

	async dismissDamagedFiles(): Promise<void> {
		this.damagedFiles = [];
		await pipelineStorage.dismissDamagedFiles();
	}

	async switchScope(value: unknown): Promise<void> {
		const scope = readScope(value);
		if (!scope) throw new Error(INVALID_SCOPE);
		if (this.initialized && sameScope(scope, this.scope)) {
			if (!this.switching) await this.refresh();
			return;
		}
		await this.load(scope, ++this.generation);
	}

	private isCurrent(generation: number, scope: WorkspaceScope): boolean {
		return generation === this.generation && sameScope(scope, this.scope);
	}

	private async load(scope: WorkspaceScope, generation: number): Promise<void> {
		this.switching = true;
		this.initialized = true;
		this.scope = scope;
		this.pipelines = [];
		this.editorActions = null;
		this.lastSavedAt = 0;
		try {
			const adopted = await pipelineStorage.adoptLocalPipelines(scope);
			if (!this.isCurrent(generation, scope)) return;
			await pipelineStorage.finalizeLocalAdoption(scope, adopted);
			if (!this.isCurrent(generation, scope)) return;
			await pipelineStorage.setLastScope(scope);
			const list = await pipelineStorage.list(scope);
			if (!this.isCurrent(generation, scope)) return;
			this.pipelines = list;
		} finally {
			if (generation === this.generation) this.switching = false;
		}
	}

	async refresh(): Promise<void> {
		if (!this.initialized) return this.init();
		if (this.switching) return;
		const generation = ++this.generation;
		const scope = this.scope;
		const list = await pipelineStorage.list(scope);
		if (this.isCurrent(generation, scope)) this.pipelines = list;
	}

	/**
	 * Reads one pipeline again after a write to it and puts it in its place in the list (or takes it out when it is
	 * no longer stored in this scope); the rest of the list stays. The read queues behind every earlier storage
	 * operation, so it lands after any list that was read before the write.
	 */
	async refreshPipeline(id: string): Promise<void> {
		if (!this.initialized || this.switching) return;
		const scope = this.scope;
		const record = await pipelineStorage.get(scope, id);
		if (this.switching || !sameScope(scope, this.scope)) return;
		const others = this.pipelines.filter((p) => p.id !== id);
		this.pipelines = record ? [...others, record].sort(byNewest) : others;
	}

	private async ready(): Promise<{ scope: WorkspaceScope; generation: number }> {
		if (!this.initialized) await this.init();
		return { scope: this.scope, generation: this.generation };
	}

	async get(id: string): Promise<PipelineRecord | null> {
		const { scope, generation } = await this.ready();
		const record = await pipelineStorage.get(scope, id);
		return this.isCurrent(generation, scope) ? record : null;
	}

	async save(record: PipelineRecord): Promise<void> {
		const { scope, generation } = await this.ready();
		try {
			await pipelineStorage.save(scope, record);
		} catch (error) {
			// The record stays in the list in memory, so nothing the user did is lost before the next save.
			if (this.isCurrent(generation, scope)) {
				this.pipelines = [record, ...this.pipelines.filter((p) => p.id !== record.id)];
			}
			const text = errorText(error);
			activityLog.record('error', 'storage', text);
			toast.error(`Could not save the pipeline: ${text}`);
			throw error;
		}
		if (!this.isCurrent(generation, scope)) return;
		this.lastSavedAt = Date.now();
		await this.refreshPipeline(record.id);
	}

	async remove(id: string): Promise<void> {
		const { scope, generation } = await this.ready();
		await pipelineStorage.remove(scope, id);
		if (this.isCurrent(generation, scope)) await this.refresh();
	}

	async listSnapshots(id: string): Promise<PipelineSnapshot[]> {
		const { scope, generation } = await this.ready();
		const snapshots = await pipelineStorage.listSnapshots(scope, id);
		return this.isCurrent(generation, scope) ? snapshots : [];
	}

	async addSnapshot(record: PipelineRecord): Promise<void> {
		const { scope } = await this.ready();
		await pipelineStorage.addSnapshot(scope, record);
	}
}

export const pipelineStore = new PipelineStore();
