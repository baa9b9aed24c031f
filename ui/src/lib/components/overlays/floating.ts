// Shared placement of floating panels (tooltips, popovers): rendered into the page's #overlays element,
// kept `gap` px from their trigger and 6 px inside the viewport, flipped and shifted as needed. The placing code
// loads with the first panel shown.
import type { Placement } from '@floating-ui/dom';

export const FLOATING_GAP = 6;

type FloatingUi = typeof import('@floating-ui/dom');
let floatingUi: FloatingUi | null = null;
let loading: Promise<FloatingUi> | null = null;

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
	if (floatingUi) return follow(floatingUi, reference, floating, placement);
	// The first panel stays hidden until the placing code has loaded and placed it, not shown where it was drawn.
	floating.style.visibility = 'hidden';
	let stop: (() => void) | null = null;
	let stopped = false;
	void (loading ??= import('@floating-ui/dom').then((module) => (floatingUi = module))).then((ui) => {
		if (!stopped) stop = follow(ui, reference, floating, placement, () => (floating.style.visibility = ''));
	});
	return () => {
		stopped = true;
		stop?.();
	};
}

function follow(ui: FloatingUi, reference: Element, floating: HTMLElement, placement: Placement, placed?: () => void): () => void {
	return ui.autoUpdate(reference, floating, async () => {
		const { x, y } = await ui.computePosition(reference, floating, {
			placement,
			strategy: 'fixed',
			middleware: [ui.offset(FLOATING_GAP), ui.flip({ padding: FLOATING_GAP }), ui.shift({ padding: FLOATING_GAP })]
		});
		Object.assign(floating.style, { left: `${x}px`, top: `${y}px` });
		placed?.();
	});
}
