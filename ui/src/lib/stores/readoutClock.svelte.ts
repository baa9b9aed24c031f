// One timer for the header's ticking read-outs: the run timer and "Saved …" (refreshed every second) and the
// latency poll (every 500 ms). Each change of a text on the page costs the web view a rendering pass of its own,
// about 2 ms without a GPU whatever it paints, so three timers at three phases made three or four passes a second
// where one or two do: on one timer their changes land in the same pass.
// A read-out that changes each second (the run timer) takes the seconds as plain calls (`everySecond`) and writes
// its text itself: a change of reactive state costs the page an update cycle of its own (a batch, its maps and
// sets, the effects' runs), about 6 KB a second, and a window left on a running pipeline's list collects its
// garbage only when allocations call for it, so that cycle's garbage stayed and the web process grew with it.
import { createSubscriber } from 'svelte/reactivity';
import { LATENCY_POLL_MS } from '$lib/utils/rewire';
import { windowTimers, type Timers } from '$lib/utils/timers';

export const SECOND_MS = 1000;

export class ReadoutClock {
	private time = 0;
	// The update of `now`'s reactive readers while there are any: with none, a new second changes no state.
	private changed: (() => void) | null = null;
	private readonly subscribe = createSubscriber((update) => {
		this.changed = update;
		return () => (this.changed = null);
	});
	// An array, walked by index: a walk of a set makes an iterator each second.
	private readonly listeners: ((now: number) => void)[] = [];
	private readonly pollers = new Set<() => void>();
	private holders = 0;
	private stopTicks: (() => void) | null = null;
	private startedAt = 0;
	private second = 0;

	constructor(
		private readonly timers: Timers = windowTimers,
		private readonly clock: () => number = Date.now
	) {
		this.time = clock();
	}

	/** The time of the last whole-second tick (or of the start, before the first): what the read-outs show. */
	get now(): number {
		this.subscribe();
		return this.time;
	}

	/**
	 * Calls `listener` with `now` at once and at each change of it (each new second, a start or a restart) until
	 * the returned release is called; it does not hold the clock.
	 */
	everySecond(listener: (now: number) => void): () => void {
		this.listeners.push(listener);
		listener(this.time);
		let listening = true;
		return () => {
			if (!listening) return;
			listening = false;
			this.listeners.splice(this.listeners.indexOf(listener), 1);
		};
	}

	/** Keeps the clock ticking until the returned release is called. */
	hold(): () => void {
		this.holders += 1;
		if (this.holders === 1) this.start();
		let held = true;
		return () => {
			if (!held) return;
			held = false;
			this.holders -= 1;
			if (this.holders === 0) this.stop();
		};
	}

	/** Runs `poll` at every tick (every 500 ms) while held; returns the release of this poll and its hold. */
	everyPoll(poll: () => void): () => void {
		this.pollers.add(poll);
		const release = this.hold();
		return () => {
			this.pollers.delete(poll);
			release();
		};
	}

	/**
	 * Starts the ticks anew from this moment, so a count of seconds from now (the run timer's) changes on its
	 * own second and not up to a second late.
	 */
	restart(): void {
		if (!this.stopTicks) {
			this.take(this.clock());
			return;
		}
		this.stop();
		this.start();
	}

	private start(): void {
		this.startedAt = this.clock();
		this.second = 0;
		this.take(this.startedAt);
		this.stopTicks = this.timers.every(() => this.tick(), LATENCY_POLL_MS);
	}

	private stop(): void {
		this.stopTicks?.();
		this.stopTicks = null;
	}

	// The whole seconds since the start, counted from the time read and not from the ticks: a tick that comes late,
	// or one tick for a long jump (a suspended machine, a throttled timer), still takes the new second.
	private tick(): void {
		const time = this.clock();
		const second = Math.floor((time - this.startedAt + LATENCY_POLL_MS / 2) / SECOND_MS);
		if (second !== this.second) {
			this.second = second;
			this.take(time);
		}
		if (this.pollers.size > 0) for (const poll of this.pollers) poll();
	}

	private take(time: number): void {
		this.time = time;
		this.changed?.();
		for (let i = 0; i < this.listeners.length; i++) this.listeners[i](time);
	}
}

export const readoutClock = new ReadoutClock();
