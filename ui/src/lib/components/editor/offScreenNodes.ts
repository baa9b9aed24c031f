// Which of the canvas's nodes lie wholly outside its view: one IntersectionObserver over the node elements, which
// are picked up as the canvas adds them. A node scrolled or zoomed out of view has panels nobody sees, so their
// readings need not be sent. A card that marks the part of it its readings change (`data-readings`) is watched by
// that part: while only the rest of the card shows at the view's edge (a spectrum's dB scale), nothing anybody
// sees depends on its readings either.

/** Calls `onChange` with the ids of the nodes outside `root`'s box whenever that set changes; ends when called. */
export function watchOffScreenNodes(root: HTMLElement, onChange: (offScreen: ReadonlySet<string>) => void): () => void {
	const offScreen = new Set<string>();
	// Each node element and the element watched for it (its readings' part, else the node itself), and the node
	// id of each watched element.
	const watched = new Map<Element, Element>();
	const observed = new Map<Element, string>();
	const report = () => onChange(new Set(offScreen));
	const watch = (element: Element, target: Element, id: string) => {
		const was = watched.get(element);
		if (was) {
			intersections.unobserve(was);
			observed.delete(was);
		}
		watched.set(element, target);
		observed.set(target, id);
		intersections.observe(target);
	};
	// A node's card is filled in after its element joins the list: the first report on the element finds the part
	// its readings change, if it has one, and watches that instead (whose own first report follows).
	const watchReadingsPart = (element: Element, id: string): boolean => {
		if (watched.get(element) !== element) return false;
		const part = element.querySelector('[data-readings]');
		if (!part) return false;
		watch(element, part, id);
		return true;
	};
	const intersections = new IntersectionObserver(
		(entries) => {
			let changed = false;
			for (const entry of entries) {
				const id = observed.get(entry.target);
				if (id === undefined || watchReadingsPart(entry.target, id)) continue;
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
		for (const [element, target] of watched) {
			if (element.isConnected) continue;
			watched.delete(element);
			const id = observed.get(target);
			observed.delete(target);
			intersections.unobserve(target);
			if (id !== undefined) changed = offScreen.delete(id) || changed;
		}
		for (const element of root.querySelectorAll<HTMLElement>('.svelte-flow__node[data-id]')) {
			if (watched.has(element)) continue;
			watch(element, element.querySelector('[data-readings]') ?? element, element.dataset.id!);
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
