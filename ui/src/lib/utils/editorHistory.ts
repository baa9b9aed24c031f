// The editor's undo history: whole document states as the autosave commits them, at most 50, one step per
// change of content (a commit whose content equals the current state adds nothing). Undo and redo move an
// index; a new state after an undo drops the redo branch. Plain logic; the editor store owns one per open editor.
import { contentSignature, type PipelineDocument } from './pipelineDocument';

export const HISTORY_LIMIT = 50;

export type HistoryState = Omit<PipelineDocument, 'version'>;

export class EditorHistory {
	private states: HistoryState[];
	private signatures: string[];
	private index = 0;

	constructor(
		initial: HistoryState,
		private readonly limit = HISTORY_LIMIT
	) {
		this.states = [initial];
		this.signatures = [contentSignature(initial)];
	}

	get canUndo(): boolean {
		return this.index > 0;
	}

	get canRedo(): boolean {
		return this.index < this.states.length - 1;
	}

	/**
	 * Adds a committed state; false when its content equals the current state's (no step). A caller that has the
	 * state's content signature already hands it over, so the document is not serialised twice.
	 */
	push(state: HistoryState, signature = contentSignature(state)): boolean {
		if (signature === this.signatures[this.index]) return false;
		this.states = [...this.states.slice(0, this.index + 1), state];
		this.signatures = [...this.signatures.slice(0, this.index + 1), signature];
		const excess = this.states.length - this.limit;
		if (excess > 0) {
			this.states = this.states.slice(excess);
			this.signatures = this.signatures.slice(excess);
		}
		this.index = this.states.length - 1;
		return true;
	}

	/** The state one step back, or null at the oldest. */
	undo(): HistoryState | null {
		if (!this.canUndo) return null;
		this.index -= 1;
		return this.states[this.index];
	}

	/** The state one step forward, or null at the newest. */
	redo(): HistoryState | null {
		if (!this.canRedo) return null;
		this.index += 1;
		return this.states[this.index];
	}
}
