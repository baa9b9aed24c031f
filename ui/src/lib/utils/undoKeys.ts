// Ctrl+Z / Ctrl+Shift+Z (Cmd on macOS keyboards) move the open editor's history, unless the key press is
// aimed at a text field or editable content, or something else already handled it. Installed by the root
// layout on Windows and Linux.

export interface UndoTarget {
	undo(): void;
	redo(): void;
}

/** Whether a key press aimed at `target` belongs to a text field (input, text area, select, editable content). */
export function isTextField(target: EventTarget | null): boolean {
	if (!(target instanceof HTMLElement)) return false;
	return target.isContentEditable || target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

export function installUndoKeys(actions: () => UndoTarget | null): () => void {
	const onKey = (event: KeyboardEvent) => {
		if (event.defaultPrevented || !(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== 'z') return;
		if (isTextField(event.target)) return;
		const target = actions();
		if (!target) return;
		event.preventDefault();
		if (event.shiftKey) target.redo();
		else target.undo();
	};
	window.addEventListener('keydown', onKey);
	return () => window.removeEventListener('keydown', onKey);
}
