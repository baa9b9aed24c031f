// The pipelines the editor benches open, and the frames they count.

/** A stored pipeline of `count` nodes (a fifth microphones on the fake core's microphone) and 1.5 × count cables. */
export function pipeline(count) {
	const mics = count / 5;
	const nodes = [];
	for (let i = 0; i < count; i++) {
		const mic = i < mics;
		const columns = Math.ceil(Math.sqrt(count));
		nodes.push({
			id: `n${i}`,
			kind: mic ? 'microphone' : 'gain',
			position: { x: (i % columns) * 260, y: Math.floor(i / columns) * 220 },
			data: mic ? { deviceId: 'Fake Microphone' } : { gainDb: 0, bypassed: false }
		});
	}
	const edges = [];
	const wire = (source, target, channel) => edges.push({ id: `e${edges.length}`, source, sourceHandle: `ch${channel}`, target, targetHandle: `ch${channel}` });
	for (let i = 0; i < mics; i++) wire(`n${i}`, `n${mics + i}`, 1);
	for (let i = mics; i < count - 1; i++) wire(`n${i}`, `n${i + 1}`, 1);
	for (let i = mics; edges.length < count * 1.5; i++) wire(`n${i}`, `n${i + 1}`, 2);
	return { id: 'bench', name: 'Bench', nodes, edges, createdAt: 1, updatedAt: Date.now() - 60_000, version: 1 };
}

/**
 * The cables of `record` the canvas draws, as [source, target] pairs: an effect's output channel exists only while
 * the same input channel is wired, so a cable from one that is not has no end to start from.
 */
export function drawnCables(record) {
	const mics = new Set(record.nodes.filter((n) => n.kind === 'microphone').map((n) => n.id));
	const fed = new Set(record.edges.map((e) => `${e.target}/${e.targetHandle}`));
	return record.edges.filter((e) => mics.has(e.source) || fed.has(`${e.source}/${e.sourceHandle}`)).map((e) => [e.source, e.target]);
}

/**
 * An init script: every frame's time in `window.__frames`, and in `window.__shownAt` the first frame in which the
 * canvas has set its opening view, all `window.__expected` nodes of it are laid out and visible and the cables of
 * `window.__expectedCables` (when set, [source, target] pairs) are drawn, but for those of nodes whose card waits
 * for the opening view to be shown (an empty box without handles; the view must not show it, see
 * `missedAtOpening`); in `window.__controlsShown` how many inputs the nodes' controls had built by then, and in
 * `window.__drawnAtOpening` the ids of the nodes whose cards and of the cables whose strokes were drawn.
 */
export function recordFrames() {
	window.__frames = [];
	const frame = (t) => {
		window.__frames.push(t);
		if (window.__shownAt === undefined) {
			const nodes = document.querySelectorAll('.svelte-flow__node');
			const waiting = new Set([...document.querySelectorAll('.svelte-flow__node:has([data-card-waits])')].map((n) => n.dataset.id));
			const expectedCables = window.__expectedCables?.filter(([source, target]) => !waiting.has(source) && !waiting.has(target)).length;
			const cables = expectedCables === undefined || document.querySelectorAll('.svelte-flow__edge').length === expectedCables;
			const opened = document.querySelector('[aria-label="Flow editor"][data-opened="true"]') !== null;
			if (opened && cables && nodes.length === window.__expected && [...nodes].every((n) => n.offsetWidth > 0 && getComputedStyle(n).visibility === 'visible')) {
				window.__shownAt = performance.now();
				window.__controlsShown = document.querySelectorAll('.svelte-flow__node input').length;
				window.__drawnAtOpening = {
					nodes: [...nodes].map((n) => n.dataset.id).filter((id) => !waiting.has(id)),
					cables: [...document.querySelectorAll('g.cable[data-cable]')].map((g) => g.dataset.cable)
				};
			}
		}
		requestAnimationFrame(frame);
	};
	requestAnimationFrame(frame);
}

/**
 * In the page, once everything waiting is drawn and before the view moves: the ids of the nodes and cables in the
 * canvas's view whose cards or strokes the opening frame (`window.__drawnAtOpening`) had not drawn. Both lists are
 * empty when the opening frame showed all that the view shows.
 */
export function missedAtOpening() {
	const view = document.querySelector('[aria-label="Flow editor"]').getBoundingClientRect();
	const inView = (r) => r.width + r.height > 0 && r.right > view.left && r.left < view.right && r.bottom > view.top && r.top < view.bottom;
	const drawn = window.__drawnAtOpening;
	const missed = (elements, idOf, drawnIds) =>
		[...elements].filter((e) => inView(e.getBoundingClientRect())).map(idOf).filter((id) => !drawnIds.includes(id));
	return {
		nodes: missed(document.querySelectorAll('.svelte-flow__node'), (n) => n.dataset.id, drawn.nodes),
		cables: missed(document.querySelectorAll('g.cable[data-cable]'), (g) => g.dataset.cable, drawn.cables)
	};
}
