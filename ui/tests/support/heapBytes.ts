// What a piece of page code leaves on the heap, for the unit tests that hold a frame or a reading to making no
// objects: node's heap in use after a full collection, before and after the code runs.
import v8 from 'node:v8';
import vm from 'node:vm';

/** The heap bytes `run` leaves, each measure after a full collection, median of 15 (no collection falls inside one). */
export function bytesLeft(run: () => void): number {
	v8.setFlagsFromString('--expose-gc');
	const collect = vm.runInNewContext('gc') as () => void;
	const left: number[] = [];
	for (let i = 0; i < 15; i++) {
		collect();
		const before = process.memoryUsage().heapUsed;
		run();
		left.push(process.memoryUsage().heapUsed - before);
	}
	return left.sort((a, b) => a - b)[7];
}

/** The bytes each of `frames` calls of `frame` leaves, once `warm` calls have compiled it. */
export function bytesPerCall(frame: (n: number) => void, { warm, frames = 8 }: { warm: number; frames?: number }): number {
	for (let n = 0; n < warm; n++) frame(n);
	const measuring = bytesLeft(() => {});
	return (
		(bytesLeft(() => {
			for (let n = 0; n < frames; n++) frame(n);
		}) - measuring) /
		frames
	);
}
