// Loops in the graph of cables: whether a new cable would close one (the editor refuses it as it is drawn) and
// the loop a stored graph already holds (named to the user when the engine refuses to start it). Audio flows
// from a cable's source to its target; a node fed by its own output cannot be planned. Pure.

interface Cable {
	source: string;
	target: string;
}

function successors(edges: readonly Cable[]): Map<string, string[]> {
	const next = new Map<string, string[]>();
	for (const edge of edges) {
		const list = next.get(edge.source);
		if (list) list.push(edge.target);
		else next.set(edge.source, [edge.target]);
	}
	return next;
}

/** Whether a cable from `source` to `target` would close a loop: a self-loop, or `source` reachable from `target`. */
export function createsCycle(edges: readonly Cable[], source: string, target: string): boolean {
	if (source === target) return true;
	const next = successors(edges);
	const seen = new Set<string>([target]);
	const stack = [target];
	while (stack.length > 0) {
		for (const id of next.get(stack.pop()!) ?? []) {
			if (id === source) return true;
			if (!seen.has(id)) {
				seen.add(id);
				stack.push(id);
			}
		}
	}
	return false;
}

/** The nodes of one loop of the graph in cable order (a self-loop gives one node), or null when there is none. */
export function findCycle(nodeIds: readonly string[], edges: readonly Cable[]): string[] | null {
	const next = successors(edges);
	const state = new Map<string, 'open' | 'done'>();
	for (const start of nodeIds) {
		if (state.has(start)) continue;
		// Depth first without recursion: the path holds the open nodes, each with the index of its next successor.
		const path: { id: string; at: number }[] = [{ id: start, at: 0 }];
		state.set(start, 'open');
		while (path.length > 0) {
			const top = path[path.length - 1];
			const list = next.get(top.id) ?? [];
			if (top.at >= list.length) {
				state.set(top.id, 'done');
				path.pop();
				continue;
			}
			const id = list[top.at++];
			if (state.get(id) === 'open') return path.slice(path.findIndex((entry) => entry.id === id)).map((entry) => entry.id);
			if (!state.has(id)) {
				state.set(id, 'open');
				path.push({ id, at: 0 });
			}
		}
	}
	return null;
}
