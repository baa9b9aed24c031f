// Repeating and one-shot timers as functions that stop them: what the rune classes of the node panels take, so
// a test can hand in timers it fires itself.
export interface Timers {
	every(run: () => void, ms: number): () => void;
	after(run: () => void, ms: number): () => void;
}

export const windowTimers: Timers = {
	every: (run, ms) => {
		const timer = setInterval(run, ms);
		return () => clearInterval(timer);
	},
	after: (run, ms) => {
		const timer = setTimeout(run, ms);
		return () => clearTimeout(timer);
	}
};
