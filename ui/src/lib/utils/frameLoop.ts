// One display-frame loop for every live display (level meters, spectra, waveforms, gain-reduction meters): each
// display registers its step and all of them run in the same animation frame callback, so the state they change
// in a frame is applied to the page in one pass instead of one pass per display.
//
// A display that has nothing left to move (its bars settled on the latest reading, or below the floor, and no new
// reading) says so and is left out of the frames until it is woken again, by its next reading or by anything else
// that changes what it draws. While no display moves, no frame is asked for at all: each frame the page runs costs
// the web view its rendering pass even when nothing is drawn.

/**
 * One frame of a display: `now` is the frame's time (ms), `dt` the seconds since the display's previous frame as if
 * it had run every frame meanwhile (0 on its first frame). Answers whether it still has something to move.
 */
export type FrameStep = (now: number, dt: number) => boolean;

export interface FrameEntry {
	/** Runs the step again from the next frame on, until it answers that nothing moves. */
	wake(): void;
	/** Ends the registration; the step never runs again. */
	end(): void;
}

/** Where frames come from: the page's animation frames, or a hand-stepped source in tests. */
export interface FrameSource {
	request(run: (now: number) => void): number;
	cancel(handle: number): void;
}

interface Entry {
	step: FrameStep;
	awake: boolean;
	/** Woken since its step last began: the step runs again even if it answered that nothing moves. */
	woken: boolean;
	started: boolean;
}

export class FrameLoop {
	private readonly entries = new Set<Entry>();
	private pending: number | null = null;
	/** The previous frame's time while frames follow one another; null once the loop has stopped. */
	private previous: number | null = null;
	/** The last interval seen between two frames that followed one another (ms); a common display's until one is. */
	private interval = 1000 / 60;

	constructor(private readonly source: FrameSource) {}

	/** Registers `step`, awake: it runs in the next frame. */
	add(step: FrameStep): FrameEntry {
		// An entry of its own, so the same function registered twice runs twice and each registration ends alone.
		const entry: Entry = { step, awake: true, woken: false, started: false };
		this.entries.add(entry);
		this.schedule();
		return {
			wake: () => {
				if (!this.entries.has(entry)) return;
				entry.woken = true;
				entry.awake = true;
				this.schedule();
			},
			end: () => {
				this.entries.delete(entry);
				if (![...this.entries].some((other) => other.awake)) this.stop();
			}
		};
	}

	private schedule(): void {
		if (this.pending === null) this.pending = this.source.request((now) => this.tick(now));
	}

	private stop(): void {
		if (this.pending !== null) this.source.cancel(this.pending);
		this.pending = null;
		this.previous = null;
	}

	private tick(now: number): void {
		this.pending = null;
		// A display woken after the loop stopped had its previous frame one display frame ago as far as it can tell:
		// the frames it missed would not have moved it.
		if (this.previous !== null) this.interval = now - this.previous;
		const elapsed = this.interval / 1000;
		this.previous = now;
		// A step added or woken during this frame runs from the next one; a step ended during it does not run.
		const due = [...this.entries].filter((entry) => entry.awake);
		for (const entry of due) {
			if (!this.entries.has(entry)) continue;
			const dt = entry.started ? elapsed : 0;
			entry.started = true;
			entry.woken = false;
			let moving: boolean;
			try {
				moving = entry.step(now, dt);
			} catch (error) {
				// One display's fault must not stop the others (nor itself: the next frame may go better); the page's
				// handler of uncaught errors still hears of it.
				moving = true;
				queueMicrotask(() => {
					throw error;
				});
			}
			entry.awake = moving || entry.woken;
		}
		if ([...this.entries].some((entry) => entry.awake)) this.schedule();
		else this.previous = null;
	}
}

const animationFrames: FrameSource = {
	request: (run) => requestAnimationFrame(run),
	cancel: (handle) => cancelAnimationFrame(handle)
};

const pageLoop = new FrameLoop(animationFrames);

/** Runs `step` once per display frame while it has something to move; `wake` it when that changes. */
export function everyFrame(step: FrameStep): FrameEntry {
	return pageLoop.add(step);
}
