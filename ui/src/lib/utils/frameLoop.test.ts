// The shared display-frame loop on a hand-driven animation frame: one callback per frame for all steps, the same
// timestamp for each, steps that end or fail, and no frame requested once the last step has ended.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { everyFrame } from './frameLoop';

let pending: Map<number, (now: number) => void>;
let nextId: number;

/** Runs the frame callbacks requested so far at `now`; returns how many there were. */
function frame(now: number): number {
	const due = [...pending.values()];
	pending.clear();
	for (const run of due) run(now);
	return due.length;
}

beforeEach(() => {
	pending = new Map();
	nextId = 1;
	vi.stubGlobal('requestAnimationFrame', (run: (now: number) => void) => {
		pending.set(nextId, run);
		return nextId++;
	});
	vi.stubGlobal('cancelAnimationFrame', (id: number) => pending.delete(id));
});

afterEach(() => {
	vi.unstubAllGlobals();
});

describe('everyFrame', () => {
	it('runs every step in one frame callback with the frame time, until each ends', () => {
		const seen: string[] = [];
		const endA = everyFrame((now) => seen.push(`a${now}`));
		const endB = everyFrame((now) => seen.push(`b${now}`));
		expect(frame(16)).toBe(1);
		expect(seen).toEqual(['a16', 'b16']);
		endA();
		expect(frame(33)).toBe(1);
		expect(seen).toEqual(['a16', 'b16', 'b33']);
		endB();
		expect(pending.size).toBe(0);
		expect(frame(50)).toBe(0);
		expect(seen).toHaveLength(3);
	});

	it('starts a step added during a frame with the next frame and skips one ended during it', () => {
		const seen: string[] = [];
		const ends: (() => void)[] = [];
		let endC = () => {};
		let added = false;
		ends.push(
			everyFrame(() => {
				seen.push('a');
				endC();
				if (!added) ends.push(everyFrame(() => seen.push('d')));
				added = true;
			})
		);
		endC = everyFrame(() => seen.push('c'));
		frame(16);
		expect(seen).toEqual(['a']);
		frame(33);
		expect(seen).toEqual(['a', 'a', 'd']);
		for (const end of ends) end();
		expect(pending.size).toBe(0);
	});

	it('keeps the other steps and the loop going when one step throws, and reports the error', async () => {
		const seen: number[] = [];
		const errors: unknown[] = [];
		const failing = new Error('display fault');
		vi.stubGlobal('queueMicrotask', (run: () => void) => {
			try {
				run();
			} catch (error) {
				errors.push(error);
			}
		});
		const endA = everyFrame(() => {
			throw failing;
		});
		const endB = everyFrame((now) => seen.push(now));
		frame(16);
		frame(33);
		expect(seen).toEqual([16, 33]);
		expect(errors).toEqual([failing, failing]);
		endA();
		endB();
	});

	it('registers the same function twice as two steps that end apart', () => {
		let runs = 0;
		const step = () => runs++;
		const first = everyFrame(step);
		const second = everyFrame(step);
		frame(16);
		expect(runs).toBe(2);
		first();
		frame(33);
		expect(runs).toBe(3);
		second();
		expect(pending.size).toBe(0);
	});
});
