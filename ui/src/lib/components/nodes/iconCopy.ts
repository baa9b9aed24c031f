// Icons drawn as copies of one drawing per icon and size. A canvas shows the same few icons on many nodes (and the
// palette each kind's icon and an add button per kind): each drawn by its icon component built its SVG from the
// icon's data anew, about a seventh of the page's scripts in opening a pipeline of 100 nodes.
import { mount, unmount, type Component } from 'svelte';
import type { Attachment } from 'svelte/attachments';

export type IconComponent = Component<{ size?: number | string }>;

const drawings = new Map<IconComponent, Map<string, Element>>();

/** The SVG `icon` draws at `size`, drawn once and kept. */
function drawingOf(icon: IconComponent, size: number | string): Element | null {
	let sizes = drawings.get(icon);
	if (!sizes) drawings.set(icon, (sizes = new Map()));
	const key = String(size);
	let drawn = sizes.get(key);
	if (!drawn) {
		const host = document.createElement('div');
		const shown = mount(icon, { target: host, props: { size } });
		drawn = host.firstElementChild ?? undefined;
		void unmount(shown);
		if (!drawn) return null;
		sizes.set(key, drawn);
	}
	return drawn;
}

/**
 * An attachment that puts a copy of `icon` drawn at `size` into its element, first (or last, `at` 'end'), for as
 * long as it is attached.
 */
export function iconCopy(icon: IconComponent, size: number | string, at: 'start' | 'end' = 'start'): Attachment<Element> {
	return (element) => {
		const copy = drawingOf(icon, size)?.cloneNode(true);
		if (!copy) return;
		if (at === 'end') element.append(copy);
		else element.prepend(copy);
		return () => (copy as ChildNode).remove();
	};
}
