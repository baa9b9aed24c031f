// A node component that loads its panel when the first node drawn by it appears; once loaded, every later node
// draws the panel at once.
import type { Component } from 'svelte';
import PanelOnDemand from './PanelOnDemand.svelte';

export interface PanelLoad<P extends object> {
	/** The panel once its code has loaded. */
	loaded: Component<P> | null;
	load(): Promise<Component<P>>;
}

// What loads each such component's panel (nothing once it has loaded).
const loaders = new WeakMap<Component<never>, () => Promise<unknown> | null>();

export function panelOnDemand<P extends object>(importPanel: () => Promise<{ default: Component<P> }>): Component<P> {
	let loading: Promise<Component<P>> | null = null;
	const panel: PanelLoad<P> = {
		loaded: null,
		load: () => (loading ??= importPanel().then((module) => (panel.loaded = module.default)))
	};
	// A component is a function of its mount point and its props; this one hands both to the loader's frame.
	const component: Component<P> = (internals, props) => {
		PanelOnDemand<P>(internals, {
			panel,
			get node() {
				return props;
			}
		});
		return {};
	};
	loaders.set(component, () => (panel.loaded ? null : panel.load()));
	return component;
}

/**
 * Loads the panels of `components` (made by `panelOnDemand`; others are passed over); resolves once every one has
 * loaded or failed to. Nodes drawn after it draw their panels at once, in the same update as their frames.
 */
export function loadPanels(components: Iterable<Component<never>>): Promise<void> {
	const loading = new Set<Promise<unknown>>();
	for (const component of components) {
		const load = loaders.get(component)?.();
		if (load) loading.add(load.catch(() => {}));
	}
	return Promise.all(loading).then(() => {});
}
