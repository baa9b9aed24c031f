// The editor's autosave: every change of the canvas restarts a 500 ms timer; when it fires the document is
// committed: saved (not awaited), snapshotted when its content differs from the last snapshot and 30 s have
// passed since it (the markers move only once the snapshot is stored, so a failed one is tried again), and
// pushed onto the undo history. Plain logic with its timers and clock handed in; the editor store owns one.
import { contentSignature } from './pipelineDocument';
import type { HistoryState } from './editorHistory';

export const AUTOSAVE_DELAY_MS = 500;
export const SNAPSHOT_INTERVAL_MS = 30_000;

export interface AutosaveDeps {
	/** The document as the editor holds it now (`getSnapshot`). */
	snapshot(): HistoryState;
	save(document: HistoryState): Promise<void>;
	addSnapshot(document: HistoryState): Promise<void>;
	/** `signature` is the document's content signature. */
	pushHistory(document: HistoryState, signature: string): void;
	now(): number;
	setTimer(run: () => void, ms: number): unknown;
	clearTimer(handle: unknown): void;
}

export class Autosave {
	private timer: unknown = null;
	private snapshotSignature: string;
	private snapshotAt: number;

	/** `loaded`: the document as opened; the first commit with other content takes a snapshot at once. */
	constructor(
		loaded: HistoryState,
		private readonly deps: AutosaveDeps
	) {
		this.snapshotSignature = contentSignature(loaded);
		this.snapshotAt = deps.now() - SNAPSHOT_INTERVAL_MS - 1;
	}

	get pending(): boolean {
		return this.timer !== null;
	}

	/** A change of the canvas: the commit waits for 500 ms without another change. */
	changed(): void {
		this.cancel();
		this.timer = this.deps.setTimer(() => {
			this.timer = null;
			this.commit(this.deps.snapshot());
		}, AUTOSAVE_DELAY_MS);
	}

	/** Commits a pending change at once (before undo and redo, on unload, when the editor closes). */
	flush(): void {
		if (!this.pending) return;
		this.cancel();
		this.commit(this.deps.snapshot());
	}

	/** Drops a pending change without committing it. */
	cancel(): void {
		if (this.timer !== null) this.deps.clearTimer(this.timer);
		this.timer = null;
	}

	commit(document: HistoryState): void {
		// Neither the save nor the snapshot is awaited or caught: their failures reach the page's handler of
		// unhandled failures, and the markers stay put for the next commit.
		void this.deps.save(document);
		const signature = contentSignature(document);
		const at = this.deps.now();
		if (signature !== this.snapshotSignature && at - this.snapshotAt >= SNAPSHOT_INTERVAL_MS) {
			void this.deps.addSnapshot(document).then(() => {
				this.snapshotSignature = signature;
				this.snapshotAt = at;
			});
		}
		this.deps.pushHistory(document, signature);
	}
}
