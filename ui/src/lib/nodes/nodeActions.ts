// The node-action bus: the editor asks one node to do something ("refresh", "chooseFile", "resetPeaks") through
// a window event "node-action" with {nodeId, action}; every subscribed node compares both fields. Nothing is
// queued: a node that is not on the page when the event goes out never sees it.

export const NODE_ACTION_EVENT = 'node-action';

export interface NodeAction {
	nodeId: string;
	action: string;
}

export function emitNodeAction(nodeId: string, action: string): void {
	window.dispatchEvent(new CustomEvent<NodeAction>(NODE_ACTION_EVENT, { detail: { nodeId, action } }));
}

/** Calls `handler` for every action `action` sent to `nodeId`; returns the function that stops listening. */
export function onNodeAction(nodeId: string, action: string, handler: () => void): () => void {
	const listener = (event: Event) => {
		const detail = (event as CustomEvent<NodeAction>).detail;
		if (detail?.nodeId === nodeId && detail.action === action) handler();
	};
	window.addEventListener(NODE_ACTION_EVENT, listener);
	return () => window.removeEventListener(NODE_ACTION_EVENT, listener);
}
