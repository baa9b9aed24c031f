// Shared placement of floating panels (tooltips, popovers): rendered into the page's #overlays element,
// kept `gap` px from their trigger and 6 px inside the viewport, flipped and shifted as needed.
import { autoUpdate, computePosition, flip, offset, shift, type Placement } from '@floating-ui/dom';

export const FLOATING_GAP = 6;

/** Svelte action: moves the element into #overlays while it exists. */
export function portal(node: HTMLElement) {
	const target = document.getElementById('overlays') ?? document.body;
	target.appendChild(node);
	return {
		destroy() {
			node.remove();
		}
	};
}

/** Keeps `floating` placed against `reference` until the returned function is called. */
export function place(reference: Element, floating: HTMLElement, placement: Placement): () => void {
	return autoUpdate(reference, floating, async () => {
		const { x, y } = await computePosition(reference, floating, {
			placement,
			strategy: 'fixed',
			middleware: [offset(FLOATING_GAP), flip({ padding: FLOATING_GAP }), shift({ padding: FLOATING_GAP })]
		});
		Object.assign(floating.style, { left: `${x}px`, top: `${y}px` });
	});
}
