// The window's key presses in the capture phase, shared by their owners through one listener, so that a control
// that takes the keyboard for itself (the mute node's key binder) comes first whatever was added before it: while
// it holds the keys, every press goes to it alone, its default prevented, and no other handler of the page sees it.

type KeyHandler = (event: KeyboardEvent) => void;

const handlers = new Set<KeyHandler>();
let taker: KeyHandler | null = null;
let installed = false;

function onKey(event: KeyboardEvent) {
	if (taker) {
		event.preventDefault();
		event.stopImmediatePropagation();
		taker(event);
		return;
	}
	for (const handler of [...handlers]) handler(event);
}

function updateListener() {
	const wanted = taker !== null || handlers.size > 0;
	if (wanted === installed) return;
	installed = wanted;
	if (wanted) window.addEventListener('keydown', onKey, true);
	else window.removeEventListener('keydown', onKey, true);
}

/** Adds a capture-phase key handler of the window; the returned function removes it. */
export function onWindowKey(handler: KeyHandler): () => void {
	handlers.add(handler);
	updateListener();
	return () => {
		handlers.delete(handler);
		updateListener();
	};
}

/** Takes every key press of the window for `handler` until the returned function gives them back. */
export function takeWindowKeys(handler: KeyHandler): () => void {
	taker = handler;
	updateListener();
	return () => {
		if (taker === handler) taker = null;
		updateListener();
	};
}
