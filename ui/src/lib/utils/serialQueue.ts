// A chain of asynchronous operations that run one at a time, in the order they were queued. A failure goes to
// its own caller and never breaks the chain. The pipeline storage runs every store-file operation through one.

export function serialQueue() {
	let tail: Promise<unknown> = Promise.resolve();
	return function enqueue<T>(operation: () => Promise<T>): Promise<T> {
		const result = tail.then(operation, operation);
		tail = result.catch(() => undefined);
		return result;
	};
}
