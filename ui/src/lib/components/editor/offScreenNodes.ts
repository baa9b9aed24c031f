// Which of the canvas's nodes lie wholly outside its view: one IntersectionObserver over the node elements, which
// are picked up as the canvas adds them. A node scrolled or zoomed out of view has panels nobody sees, so their
// readings need not be sent.

/** Calls `onChange` with the ids of the nodes outside `root`'s box whenever that set changes; ends when called. */
export function watchOffScreenNodes(root: HTMLElement, onChange: (offScreen: ReadonlySet<string>) => void): () => void {
	const offScreen = new Set<string>();
	const observed = new Map<Element, string>();
	const report = () => onChange(new Set(offScreen));
	const intersections = new IntersectionObserver(
		(entries) => {
			let changed = false;
			for (const entry of entries) {
				const id = observed.get(entry.target);
				if (id === undefined) continue;
				if (entry.isIntersecting) changed = offScreen.delete(id) || changed;
				else if (!offScreen.has(id)) {
					offScreen.add(id);
					changed = true;
				}
			}
			if (changed) report();
		},
		{ root }
	);
	const scan = () => {
		let changed = false;
		for (const [element, id] of observed) {
			if (element.isConnected) continue;
			observed.delete(element);
			intersections.unobserve(element);
			changed = offScreen.delete(id) || changed;
		}
		for (const element of root.querySelectorAll<HTMLElement>('.svelte-flow__node[data-id]')) {
			if (observed.has(element)) continue;
			observed.set(element, element.dataset.id!);
			intersections.observe(element);
		}
		if (changed) report();
	};
	// The node elements are children of one list; watching the whole subtree would wake on every meter's redraw.
	const lists = new MutationObserver(scan);
	const watchList = () => {
		const list = root.querySelector('.svelte-flow__nodes');
		if (list) lists.observe(list, { childList: true });
		return list !== null;
	};
	// The list appears with the canvas's first node.
	const untilList = new MutationObserver(() => {
		if (!watchList()) return;
		untilList.disconnect();
		scan();
	});
	if (!watchList()) untilList.observe(root, { childList: true, subtree: true });
	scan();
	return () => {
		untilList.disconnect();
		lists.disconnect();
		intersections.disconnect();
		if (offScreen.size > 0) onChange(new Set());
	};
}
