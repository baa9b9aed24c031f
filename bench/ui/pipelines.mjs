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
 * The cables of `record` the canvas draws: an effect's output channel exists only while the same input channel is
 * wired, so a cable from one that is not has no end to start from.
 */
export function drawnCables(record) {
	const mics = new Set(record.nodes.filter((n) => n.kind === 'microphone').map((n) => n.id));
	const fed = new Set(record.edges.map((e) => `${e.target}/${e.targetHandle}`));
	return record.edges.filter((e) => mics.has(e.source) || fed.has(`${e.source}/${e.sourceHandle}`)).length;
}

/**
 * An init script: every frame's time in `window.__frames`, and in `window.__shownAt` the first frame in which the
 * canvas has set its opening view, all `window.__expected` nodes of it are laid out and visible and its
 * `window.__expectedCables` cables (when set) are drawn, and in `window.__controlsShown` how many inputs the nodes'
 * controls had built by then.
 */
export function recordFrames() {
	window.__frames = [];
	const frame = (t) => {
		window.__frames.push(t);
		if (window.__shownAt === undefined) {
			const nodes = document.querySelectorAll('.svelte-flow__node');
			const cables = window.__expectedCables === undefined || document.querySelectorAll('.svelte-flow__edge').length === window.__expectedCables;
			const opened = document.querySelector('[aria-label="Flow editor"][data-opened="true"]') !== null;
			if (opened && cables && nodes.length === window.__expected && [...nodes].every((n) => n.offsetWidth > 0 && getComputedStyle(n).visibility === 'visible')) {
				window.__shownAt = performance.now();
				window.__controlsShown = document.querySelectorAll('.svelte-flow__node input').length;
			}
		}
		requestAnimationFrame(frame);
	};
	requestAnimationFrame(frame);
}
