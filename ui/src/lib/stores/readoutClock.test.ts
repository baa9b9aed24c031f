// The header's one clock on hand-fired timers and a hand-set time: one timer for every holder and poll, a new
// second every other tick, and ticks started anew from a restart.
import { describe, expect, it } from 'vitest';
import type { Timers } from '$lib/utils/timers';
import { ReadoutClock } from './readoutClock.svelte';

function handTimers() {
	const running = new Map<number, { run: () => void; ms: number }>();
	let ids = 0;
	const timers: Timers = {
		every(run, ms) {
			const id = ++ids;
			running.set(id, { run, ms });
			return () => running.delete(id);
		},
		after() {
			throw new Error('the clock sets no one-shot timer');
		}
	};
	return {
		timers,
		running,
		fire() {
			for (const { run } of [...running.values()]) run();
		}
	};
}

/** A clock on hand timers whose time starts at 0 and is set by hand; `tickAt` sets it and fires the ticks. */
function handClock() {
	const hand = handTimers();
	let time = 0;
	const clock = new ReadoutClock(hand.timers, () => time);
	return {
		hand,
		clock,
		setTime: (at: number) => (time = at),
		tickAt(at: number) {
			time = at;
			hand.fire();
		}
	};
}

describe('readout clock', () => {
	it('runs one 500 ms timer for every holder and poll, and none once all are released', () => {
		const hand = handTimers();
		const clock = new ReadoutClock(hand.timers, () => 0);
		expect(hand.running.size).toBe(0);
		const releaseTimer = clock.hold();
		const releaseSaved = clock.hold();
		const stopPoll = clock.everyPoll(() => {});
		expect([...hand.running.values()].map((t) => t.ms)).toEqual([500]);
		releaseTimer();
		releaseTimer();
		stopPoll();
		expect(hand.running.size).toBe(1);
		releaseSaved();
		expect(hand.running.size).toBe(0);
	});

	it('polls at every tick and takes a new second at every other one', () => {
		const hand = handTimers();
		let time = 1_000;
		const clock = new ReadoutClock(hand.timers, () => time);
		const polls: number[] = [];
		const seconds: number[] = [];
		const stop = clock.everyPoll(() => polls.push(time));
		for (let tick = 1; tick <= 4; tick++) {
			time = 1_000 + tick * 500;
			hand.fire();
			seconds.push(clock.now);
		}
		expect(polls).toEqual([1_500, 2_000, 2_500, 3_000]);
		expect(seconds).toEqual([1_000, 2_000, 2_000, 3_000]);
		stop();
	});

	it('starts its ticks anew from a restart, so the next second is a whole second after it', () => {
		const { hand, clock, setTime, tickAt } = handClock();
		const release = clock.hold();
		tickAt(500);
		setTime(700);
		clock.restart();
		expect(clock.now).toBe(700);
		expect(hand.running.size).toBe(1);
		tickAt(1_200);
		expect(clock.now).toBe(700);
		tickAt(1_700);
		expect(clock.now).toBe(1_700);
		release();
	});

	it('takes the new second at a tick that comes late or after a jump, and the next one on time', () => {
		const { clock, tickAt } = handClock();
		const release = clock.hold();
		const seconds: number[] = [];
		for (const at of [500, 1_300, 1_500, 2_000, 3_599_000, 3_599_500, 3_600_000]) {
			tickAt(at);
			seconds.push(clock.now);
		}
		expect(seconds).toEqual([0, 1_300, 1_300, 2_000, 3_599_000, 3_599_000, 3_600_000]);
		release();
	});

	it('calls a second listener at once and at each new second, start and restart, never at a tick between', () => {
		const { clock, setTime, tickAt } = handClock();
		const calls: number[] = [];
		const stop = clock.everySecond((now) => calls.push(now));
		expect(calls).toEqual([0]);
		setTime(200);
		const release = clock.hold();
		for (const at of [700, 1_200, 1_700, 2_200]) tickAt(at);
		setTime(2_500);
		clock.restart();
		tickAt(3_000);
		tickAt(3_500);
		expect(calls).toEqual([0, 200, 1_200, 2_200, 2_500, 3_500]);
		stop();
		stop();
		tickAt(4_500);
		expect(calls).toHaveLength(6);
		release();
	});

	it('lets a second listener go without touching the others', () => {
		const { clock, tickAt } = handClock();
		const release = clock.hold();
		const seen: string[] = [];
		const stopA = clock.everySecond(() => seen.push('a'));
		clock.everySecond(() => seen.push('b'));
		stopA();
		stopA();
		seen.length = 0;
		tickAt(1_000);
		expect(seen).toEqual(['b']);
		release();
	});

	it('reads the time afresh when it starts, not the time of its last tick', () => {
		const { clock, setTime } = handClock();
		clock.hold()();
		setTime(90_000);
		const release = clock.hold();
		expect(clock.now).toBe(90_000);
		release();
	});
});
