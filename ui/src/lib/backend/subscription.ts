// An event subscription owned by a component's effect: the returned clean-up ends it, also when it ends
// before the listener was installed (the late unlisten is then called at once).
export function subscription(listening: Promise<() => void>): () => void {
	let stop: (() => void) | null = null;
	let ended = false;
	listening.then(
		(unlisten) => (ended ? unlisten() : (stop = unlisten)),
		() => {}
	);
	return () => {
		ended = true;
		stop?.();
	};
}
