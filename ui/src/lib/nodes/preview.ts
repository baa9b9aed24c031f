// The preview mode of the node library: a page that draws nodes outside the editor canvas (the developer
// gallery) sets it once for everything under it; the node shell, its handles and some panels read it.
import { getContext, setContext } from 'svelte';

export const flowPreviewKey = Symbol('flow-preview');

export function setFlowPreview(on = true): void {
	setContext(flowPreviewKey, on);
}

export function isFlowPreview(): boolean {
	return getContext<boolean | undefined>(flowPreviewKey) === true;
}
