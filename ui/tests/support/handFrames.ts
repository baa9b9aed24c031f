// A display-frame source stepped by hand, for the frame loop and the displays that run on it: no real frames, no
// timers; a test runs the frame asked for, at the time it chooses.
import { FrameLoop, type FrameSource } from '../../src/lib/utils/frameLoop';

export interface HandFrames {
	source: FrameSource;
	/** Whether a frame has been asked for and not yet run. */
	readonly waiting: boolean;
	/** Runs the frame asked for at `now` (ms); false when none had been asked for. */
	frame(now: number): boolean;
}

export function handFrames(): HandFrames {
	let waiting: ((now: number) => void) | null = null;
	let handles = 0;
	return {
		source: {
			request(run) {
				waiting = run;
				return ++handles;
			},
			cancel() {
				waiting = null;
			}
		},
		get waiting() {
			return waiting !== null;
		},
		frame(now) {
			const run = waiting;
			waiting = null;
			run?.(now);
			return run !== null;
		}
	};
}

/** A loop on hand frames, and a way to run its frames every `intervalMs` from `startMs` until it asks for none. */
export function handLoop() {
	const frames = handFrames();
	const loop = new FrameLoop(frames.source);
	let now = 0;
	return {
		loop,
		frames,
		get now() {
			return now;
		},
		/** Runs frames `intervalMs` apart while the loop asks for them, at most `limit`; answers how many ran. */
		runUntilRest(intervalMs = 1000 / 60, limit = 100_000): number {
			let count = 0;
			while (count < limit && frames.waiting) {
				now += intervalMs;
				frames.frame(now);
				count++;
			}
			return count;
		}
	};
}
