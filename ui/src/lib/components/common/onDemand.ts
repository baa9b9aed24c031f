// A component whose code loads when the first instance of it is drawn (a node kind's panel, a dialog, the
// toasts): until then it draws nothing; once loaded, every later instance draws at once.
import type { Component } from 'svelte';
import OnDemand from './OnDemand.svelte';

export interface ComponentLoad<P extends object> {
	/** The component once its code has loaded. */
	loaded: Component<P> | null;
	load(): Promise<Component<P>>;
}

// What loads each such component's code (nothing once it has loaded).
const loaders = new WeakMap<Component<never>, () => Promise<unknown> | null>();

/** What draws an on-demand component: `OnDemand` itself, or a frame around it (a node's card on the canvas). */
export type OnDemandFrame = typeof OnDemand;

export function onDemand<P extends object>(importComponent: () => Promise<{ default: Component<P> }>, Frame: OnDemandFrame = OnDemand): Component<P> {
	let loading: Promise<Component<P>> | null = null;
	const code: ComponentLoad<P> = {
		loaded: null,
		load: () => (loading ??= importComponent().then((module) => (code.loaded = module.default)))
	};
	// A component is a function of its mount point and its props; this one hands both to the loader's frame.
	const component: Component<P> = (internals, props) => {
		Frame<P>(internals, {
			code,
			get props() {
				return props;
			}
		});
		return {};
	};
	loaders.set(component, () => (code.loaded ? null : code.load()));
	return component;
}

/**
 * Loads the code of `components` (made by `onDemand`; others are passed over); resolves once every one has loaded
 * or failed to. Instances drawn after it draw at once, in the same update as what holds them.
 */
export function loadComponents(components: Iterable<Component<never>>): Promise<void> {
	const loading = new Set<Promise<unknown>>();
	for (const component of components) {
		const load = loaders.get(component)?.();
		if (load) loading.add(load.catch(() => {}));
	}
	return Promise.all(loading).then(() => {});
}
