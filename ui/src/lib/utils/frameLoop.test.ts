// The shared display-frame loop on a hand-driven animation frame: one callback per frame for all steps, the same
// timestamp for each, steps that end or fail, no frame requested once the last step has ended or every step rests,
// and a rested step woken again with the frame interval it would have seen.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { handFrames } from '../../../tests/support/handFrames';
import { everyFrame, FrameLoop } from './frameLoop';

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
		const a = everyFrame((now) => seen.push(`a${now}`) > 0);
		const b = everyFrame((now) => seen.push(`b${now}`) > 0);
		expect(frame(16)).toBe(1);
		expect(seen).toEqual(['a16', 'b16']);
		a.end();
		expect(frame(33)).toBe(1);
		expect(seen).toEqual(['a16', 'b16', 'b33']);
		b.end();
		expect(pending.size).toBe(0);
		expect(frame(50)).toBe(0);
		expect(seen).toHaveLength(3);
	});

	it('starts a step added during a frame with the next frame and skips one ended during it', () => {
		const seen: string[] = [];
		const entries: { end(): void }[] = [];
		let c = { end: () => {} };
		let added = false;
		entries.push(
			everyFrame(() => {
				seen.push('a');
				c.end();
				if (!added) entries.push(everyFrame(() => seen.push('d') > 0));
				added = true;
				return true;
			})
		);
		c = everyFrame(() => seen.push('c') > 0);
		frame(16);
		expect(seen).toEqual(['a']);
		frame(33);
		expect(seen).toEqual(['a', 'a', 'd']);
		for (const entry of entries) entry.end();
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
		const a = everyFrame(() => {
			throw failing;
		});
		const b = everyFrame((now) => seen.push(now) > 0);
		frame(16);
		frame(33);
		expect(seen).toEqual([16, 33]);
		expect(errors).toEqual([failing, failing]);
		a.end();
		b.end();
	});

	it('registers the same function twice as two steps that end apart', () => {
		let runs = 0;
		const step = () => ++runs > 0;
		const first = everyFrame(step);
		const second = everyFrame(step);
		frame(16);
		expect(runs).toBe(2);
		first.end();
		frame(33);
		expect(runs).toBe(3);
		second.end();
		expect(pending.size).toBe(0);
	});
});

describe('FrameLoop at rest', () => {
	it('asks for no frame once every step has nothing to move, and for one again when a step is woken', () => {
		const frames = handFrames();
		const loop = new FrameLoop(frames.source);
		const seen: string[] = [];
		let settleA = 2;
		const a = loop.add((now) => (seen.push(`a${now}`), --settleA > 0));
		const b = loop.add((now) => (seen.push(`b${now}`), false));
		frames.frame(0);
		frames.frame(16);
		expect(seen).toEqual(['a0', 'b0', 'a16']);
		expect(frames.waiting).toBe(false);
		expect(frames.frame(33)).toBe(false);

		b.wake();
		expect(frames.waiting).toBe(true);
		frames.frame(500);
		expect(seen).toEqual(['a0', 'b0', 'a16', 'b500']);
		expect(frames.waiting).toBe(false);
		a.end();
		b.end();
	});

	it("hands a step woken after a rest the last frame interval as its step, and 0 on a step's first frame", () => {
		const frames = handFrames();
		const loop = new FrameLoop(frames.source);
		const steps: number[] = [];
		let moving = true;
		const entry = loop.add((_now, dt) => (steps.push(dt), moving));
		frames.frame(1000);
		frames.frame(1016);
		moving = false;
		frames.frame(1032);
		expect(frames.waiting).toBe(false);
		entry.wake();
		frames.frame(9000);
		expect(steps).toEqual([0, 0.016, 0.016, 0.016]);
		entry.end();
	});

	it('runs a resting step beside a moving one only when woken, with the interval the moving one keeps', () => {
		const frames = handFrames();
		const loop = new FrameLoop(frames.source);
		const rested: [number, number][] = [];
		const busy = loop.add(() => true);
		const resting = loop.add((now, dt) => (rested.push([now, dt]), false));
		for (const now of [0, 20, 40, 60]) frames.frame(now);
		resting.wake();
		frames.frame(80);
		frames.frame(100);
		expect(rested).toEqual([
			[0, 0],
			[80, 0.02]
		]);
		busy.end();
		resting.end();
		expect(frames.waiting).toBe(false);
	});

	it('keeps a step awake that is woken while its frame runs, though it answered that nothing moves', () => {
		const frames = handFrames();
		const loop = new FrameLoop(frames.source);
		let runs = 0;
		const entry = loop.add(() => {
			runs += 1;
			if (runs === 1) entry.wake();
			return false;
		});
		frames.frame(0);
		frames.frame(16);
		frames.frame(33);
		expect(runs).toBe(2);
		entry.end();
	});
});
