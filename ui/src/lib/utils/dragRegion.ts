// Window dragging for the undecorated main window: a primary-button press on an element marked with the
// drag-region attribute (not on a control inside it) asks the shell to move the window; a double press toggles
// maximise. Installed once by the root layout.
import { currentWindow } from '$lib/backend/shell';

export const DRAG_REGION_ATTRIBUTE = 'data-tessel-drag-region';

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"], [contenteditable="true"]';

function inDragRegion(target: EventTarget | null): boolean {
	if (!(target instanceof Element)) return false;
	if (target.closest(INTERACTIVE)) return false;
	return target.closest(`[${DRAG_REGION_ATTRIBUTE}]`) !== null;
}

export function installDragRegions(): () => void {
	const onDown = (event: MouseEvent) => {
		if (event.button !== 0 || !inDragRegion(event.target)) return;
		if (event.detail === 2) void currentWindow.toggleMaximize().catch(() => {});
		else void currentWindow.startDragging().catch(() => {});
	};
	window.addEventListener('mousedown', onDown);
	return () => window.removeEventListener('mousedown', onDown);
}
