// What the page benches read from chromium's sampling heap profiler: every allocation sampled, also those a
// collection took again (an array buffer's bytes are outside the heap and not among them).

/** Starts sampling the page's allocations on `cdp` (a collection first, so the sample holds only what follows). */
export async function startAllocationSampling(cdp) {
	await cdp.send('HeapProfiler.enable');
	await cdp.send('HeapProfiler.collectGarbage');
	await cdp.send('HeapProfiler.startSampling', { samplingInterval: 1024, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true });
}

/**
 * Stops the sampling; resolves to the bytes allocated in all and by function (self, largest first). A built-in
 * (no script of its own: Map, push, JSON.parse) is named with the page function that called it.
 */
export async function stopAllocationSampling(cdp) {
	const { profile } = await cdp.send('HeapProfiler.stopSampling');
	const byFunction = new Map();
	let total = 0;
	const frameName = (frame) => `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber + 1}`;
	const walk = (node, caller) => {
		const frame = node.callFrame;
		const own = frame.url ? frameName(frame) : null;
		const self = node.selfSize;
		if (self > 0) {
			const name = own ?? `${frame.functionName || '(native)'} <- ${caller ?? '?'}`;
			byFunction.set(name, (byFunction.get(name) ?? 0) + self);
			total += self;
		}
		for (const child of node.children) walk(child, own ?? caller);
	};
	walk(profile.head, null);
	return { total, byFunction: [...byFunction].sort((a, b) => b[1] - a[1]) };
}
