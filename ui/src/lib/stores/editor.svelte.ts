// The open editor's document model: the canvas's node and cable lists (the working state every editor part
// reads and replaces), the loaded pipeline's name and identity, the undo history, the autosave and the
// clipboard operations; and the action table it publishes on the pipeline store while it is open. The canvas
// page binds the lists and calls `replaceNodes`/`replaceEdges` for every change it makes.
import { createId } from '$lib/utils/ids';
import { backend } from '$lib/backend/backend';
import { canvasNode } from '$lib/nodes/canvasNodes';
import { defaultNodeData, type NodeData } from '$lib/nodes/nodeDataDefaults';
import { Autosave, type AutosaveDeps } from '$lib/utils/autosave';
import { copyNodes, pasteClipboard, type ClipboardContent } from '$lib/utils/clipboard';
import { EditorHistory, type HistoryState } from '$lib/utils/editorHistory';
import { liveEdits, type LiveEdit } from '$lib/utils/liveEdits';
import {
	keepConnectedEdges,
	toCanvasEdges,
	toCanvasNodes,
	toDocumentEdges,
	toDocumentNodes,
	type CanvasEdge,
	type CanvasNode,
	type PipelineDocument
} from '$lib/utils/pipelineDocument';
import { pipelineStore, type EditorActions } from './pipelineStore.svelte';

export const NAME_LIMIT = 64;

/** Where a node added without a position goes: a cascade from (100, 100), 40 px per node already there. */
export function cascadePosition(nodeCount: number): { x: number; y: number } {
	return { x: 100 + 40 * nodeCount, y: 100 + 40 * nodeCount };
}

/** What the editor needs from outside: the pipeline store's writes, the clock, timers and new ids. */
export interface EditorEnvironment {
	save(document: HistoryState): Promise<void>;
	addSnapshot(document: HistoryState): Promise<void>;
	readClipboard(): ClipboardContent | null;
	writeClipboard(content: ClipboardContent): void;
	publish(actions: EditorActions | null): void;
	published(): EditorActions | null;
	now(): number;
	setTimer(run: () => void, ms: number): unknown;
	clearTimer(handle: unknown): void;
	newId(): string;
	/** Sends one live command to the engine without waiting; a failure is ignored, as the panels do. */
	sendLive(edit: LiveEdit): void;
}

const pipelineStoreEnvironment: EditorEnvironment = {
	save: (document) => pipelineStore.save(document),
	addSnapshot: (document) => pipelineStore.addSnapshot(document),
	readClipboard: () => pipelineStore.clipboard as ClipboardContent | null,
	writeClipboard: (content) => (pipelineStore.clipboard = content),
	publish: (actions) => (pipelineStore.editorActions = actions),
	published: () => pipelineStore.editorActions,
	now: () => Date.now(),
	setTimer: (run, ms) => setTimeout(run, ms),
	clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
	newId: () => createId(),
	sendLive: (edit) => {
		const sent = edit.command === 'updateEffect' ? backend.updateEffect(edit.nodeId, edit.data) : backend.setInputVolume(edit.nodeId, edit.scalar);
		sent.catch(() => {});
	}
};

export class EditorStore {
	nodes = $state.raw<CanvasNode[]>([]);
	edges = $state.raw<CanvasEdge[]>([]);
	name = $state('');
	canUndo = $state(false);
	canRedo = $state(false);

	readonly id: string;
	readonly createdAt: number;
	readonly actions: EditorActions;
	private readonly history: EditorHistory;
	private readonly autosave: Autosave;
	private edgeRule: ((edges: CanvasEdge[]) => CanvasEdge[]) | null = null;
	private placement: (() => { x: number; y: number }) | null = null;

	/** Opens `document` (already migrated and cleaned) and publishes the editor's actions. */
	constructor(
		document: PipelineDocument,
		private readonly env: EditorEnvironment = pipelineStoreEnvironment
	) {
		this.id = document.id;
		this.createdAt = document.createdAt;
		this.name = document.name;
		this.nodes = toCanvasNodes(document.nodes);
		this.edges = keepConnectedEdges(this.nodes, toCanvasEdges(document.edges));
		const opened = this.getSnapshot();
		this.history = new EditorHistory(opened);
		const deps: AutosaveDeps = {
			snapshot: () => this.getSnapshot(),
			save: env.save,
			addSnapshot: env.addSnapshot,
			pushHistory: (state, signature) => this.pushHistory(state, signature),
			now: env.now,
			setTimer: env.setTimer,
			clearTimer: env.clearTimer
		};
		this.autosave = new Autosave(opened, deps);
		this.actions = {
			getSnapshot: () => this.getSnapshot(),
			revertToSnapshot: (doc) => this.revertToSnapshot(doc),
			undo: () => this.undo(),
			redo: () => this.redo(),
			addNode: (kind, position) => this.addNode(kind, position),
			addNodeWithData: (kind, data, position) => this.addNodeWithData(kind, data, position),
			copySelection: () => this.copySelection(),
			paste: () => this.paste(),
			selectAll: () => this.selectAll(),
			canUndo: () => this.canUndo,
			canRedo: () => this.canRedo
		};
		env.publish(this.actions);
		// The lists' first setting counts as a change: an opened pipeline is saved once, shortly after.
		this.autosave.changed();
	}

	/** Runs a pending commit and withdraws the actions, unless another editor has published its own since. */
	close(): void {
		this.autosave.flush();
		if (this.env.published() === this.actions) this.env.publish(null);
	}

	/** Runs a pending commit at once (the window unloads, an undo or redo comes). */
	flushPendingCommit(): void {
		this.autosave.flush();
	}

	replaceNodes(nodes: CanvasNode[]): void {
		this.nodes = nodes;
		this.autosave.changed();
	}

	/** Replaces the cable list, as the edge rule (the canvas's fan-out) makes it from `edges`. */
	replaceEdges(edges: CanvasEdge[]): void {
		this.edges = this.edgeRule ? this.edgeRule(edges) : edges;
		this.autosave.changed();
	}

	/** Has every new cable list pass `rule` before it is taken (null: none); the canvas sets it while shown. */
	setEdgeRule(rule: ((edges: CanvasEdge[]) => CanvasEdge[]) | null): void {
		this.edgeRule = rule;
	}

	/** Where a node added without a position goes (null: the cascade); the canvas sets it while shown. */
	setPlacement(place: (() => { x: number; y: number }) | null): void {
		this.placement = place;
	}

	/** The document as the canvas holds it now, without `version`. */
	getSnapshot(): HistoryState {
		return {
			id: this.id,
			name: this.name,
			createdAt: this.createdAt,
			nodes: toDocumentNodes(this.nodes),
			edges: toDocumentEdges(this.edges),
			updatedAt: this.env.now()
		};
	}

	/**
	 * Replaces the canvas with a document's nodes and connected cables; the autosave commits it as any change.
	 * The fields the panels send live go to the engine at once, as the edit being reverted did: the re-wire that
	 * follows carries the structure, but a running effect keeps its values through it.
	 */
	revertToSnapshot(document: Pick<PipelineDocument, 'nodes' | 'edges'>): void {
		for (const edit of liveEdits(toDocumentNodes(this.nodes), document.nodes)) this.env.sendLive(edit);
		const nodes = toCanvasNodes(document.nodes);
		this.replaceNodes(nodes);
		this.replaceEdges(keepConnectedEdges(nodes, toCanvasEdges(document.edges)));
	}

	/** A name cut to 64 characters; saving it is the name field's own 500 ms timer. */
	rename(name: string): string {
		this.name = name.slice(0, NAME_LIMIT);
		return this.name;
	}

	undo(): void {
		this.autosave.flush();
		const state = this.history.undo();
		this.syncHistory();
		if (state) this.revertToSnapshot(state);
	}

	redo(): void {
		this.autosave.flush();
		const state = this.history.redo();
		this.syncHistory();
		if (state) this.revertToSnapshot(state);
	}

	addNode(kind: string, position?: { x: number; y: number }): void {
		this.addNodeWithData(kind, defaultNodeData(kind), position);
	}

	addNodeWithData(kind: string, data: NodeData, position?: { x: number; y: number }): void {
		const at = position ?? this.placement?.() ?? cascadePosition(this.nodes.length);
		this.replaceNodes([...this.nodes, canvasNode(this.env.newId(), kind, { x: at.x, y: at.y }, data)]);
	}

	/** Copies nodes (canvas order) and the cables between them; an empty list keeps the clipboard. */
	copy(nodes: readonly CanvasNode[]): void {
		const content = copyNodes(nodes, this.edges);
		if (content) this.env.writeClipboard(content);
	}

	copySelection(): void {
		this.copy(this.nodes.filter((node) => node.selected));
	}

	/** Whether a paste would add anything. */
	canPaste(): boolean {
		return (this.env.readClipboard()?.nodes.length ?? 0) > 0;
	}

	/** A new id for a node or cable this editor makes. */
	newId(): string {
		return this.env.newId();
	}

	/** Pastes the clipboard at `at`, or cascading 50 px from the last paste. */
	paste(at?: { x: number; y: number }): void {
		const pasted = pasteClipboard(this.env.readClipboard(), this.nodes, this.edges, () => this.env.newId(), at);
		if (!pasted) return;
		this.env.writeClipboard(pasted.clipboard);
		this.replaceNodes(pasted.nodes);
		this.replaceEdges(pasted.edges);
	}

	selectAll(): void {
		this.replaceNodes(this.nodes.map((node) => (node.selected ? node : { ...node, selected: true })));
	}

	private pushHistory(state: HistoryState, signature: string): void {
		this.history.push(state, signature);
		this.syncHistory();
	}

	private syncHistory(): void {
		this.canUndo = this.history.canUndo;
		this.canRedo = this.history.canRedo;
	}
}
