// A node component that loads its panel when the first node drawn by it appears; once loaded, every later node
// draws the panel at once.
import type { Component } from 'svelte';
import PanelOnDemand from './PanelOnDemand.svelte';

export interface PanelLoad<P extends object> {
	/** The panel once its code has loaded. */
	loaded: Component<P> | null;
	load(): Promise<Component<P>>;
}

export function panelOnDemand<P extends object>(importPanel: () => Promise<{ default: Component<P> }>): Component<P> {
	let loading: Promise<Component<P>> | null = null;
	const panel: PanelLoad<P> = {
		loaded: null,
		load: () => (loading ??= importPanel().then((module) => (panel.loaded = module.default)))
	};
	// A component is a function of its mount point and its props; this one hands both to the loader's frame.
	return (internals, props) => {
		PanelOnDemand<P>(internals, {
			panel,
			get node() {
				return props;
			}
		});
		return {};
	};
}
