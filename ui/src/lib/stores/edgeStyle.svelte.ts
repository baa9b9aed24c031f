// How the editor draws cables ("flow:edge" in local storage): shape, marching dashes and end plugs.
import { readLocalJson, writeLocalJson } from '$lib/persistence/localJson';

export type EdgeShape = 'bezier' | 'smoothstep' | 'step' | 'straight';

const KEY = 'flow:edge';
export const EDGE_STYLE_DEFAULTS: { shape: EdgeShape; animated: boolean; pins: boolean } = {
	shape: 'bezier',
	animated: true,
	pins: true
};

class EdgeStyle {
	shape = $state<EdgeShape>(EDGE_STYLE_DEFAULTS.shape);
	animated = $state(EDGE_STYLE_DEFAULTS.animated);
	pins = $state(EDGE_STYLE_DEFAULTS.pins);

	constructor() {
		const stored = typeof localStorage === 'undefined' ? EDGE_STYLE_DEFAULTS : readLocalJson(KEY, EDGE_STYLE_DEFAULTS);
		this.shape = stored.shape;
		this.animated = stored.animated;
		this.pins = stored.pins;
	}

	persist(): void {
		writeLocalJson(KEY, { shape: this.shape, animated: this.animated, pins: this.pins });
	}

	reset(): void {
		this.shape = EDGE_STYLE_DEFAULTS.shape;
		this.animated = EDGE_STYLE_DEFAULTS.animated;
		this.pins = EDGE_STYLE_DEFAULTS.pins;
		this.persist();
	}
}

export const edgeStyle = new EdgeStyle();
