// One display-frame loop for every live display (level meters, spectra, waveforms, gain-reduction meters): each
// display registers its step and all of them run in the same animation frame callback, so the state they change
// in a frame is applied to the page in one pass instead of one pass per display.

export type FrameStep = (now: number) => void;

const steps = new Set<FrameStep>();
let frame: number | null = null;

function tick(now: number): void {
	frame = requestAnimationFrame(tick);
	for (const step of [...steps]) {
		// A step added during this frame starts with the next one; a step removed during it does not run.
		if (!steps.has(step)) continue;
		try {
			step(now);
		} catch (error) {
			// One display's fault must not stop the others; the page's handler of uncaught errors still hears of it.
			queueMicrotask(() => {
				throw error;
			});
		}
	}
}

/** Runs `step` with the frame's timestamp once per display frame until the returned function is called. */
export function everyFrame(step: FrameStep): () => void {
	// An entry of its own, so the same function registered twice runs twice and each registration ends alone.
	const own: FrameStep = (now) => step(now);
	steps.add(own);
	if (frame === null) frame = requestAnimationFrame(tick);
	return () => {
		steps.delete(own);
		if (steps.size === 0 && frame !== null) {
			cancelAnimationFrame(frame);
			frame = null;
		}
	};
}
