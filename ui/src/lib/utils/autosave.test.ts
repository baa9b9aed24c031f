// The autosave timer and the snapshot rule, on a manual clock and timers.
import { describe, expect, it } from 'vitest';
import { AUTOSAVE_DELAY_MS, Autosave } from './autosave';
import type { HistoryState } from './editorHistory';

const doc = (gainDb: number): HistoryState => ({
	id: 'p',
	name: 'P',
	createdAt: 1,
	updatedAt: 2,
	nodes: [{ id: 'g', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb } }],
	edges: []
});

/** A clock with timers that run only when the test advances it. */
function rig(snapshotOutcome: () => Promise<void> = async () => {}) {
	let now = 1_000_000;
	let timers: { at: number; run: () => void; id: number }[] = [];
	let nextTimer = 1;
	let current = doc(0);
	const saves: HistoryState[] = [];
	const snapshots: HistoryState[] = [];
	const history: HistoryState[] = [];
	const autosave = new Autosave(doc(0), {
		snapshot: () => current,
		save: async (d) => void saves.push(d),
		addSnapshot: (d) => {
			snapshots.push(d);
			return snapshotOutcome();
		},
		pushHistory: (d) => history.push(d),
		now: () => now,
		setTimer: (run, ms) => {
			const id = nextTimer++;
			timers.push({ at: now + ms, run, id });
			return id;
		},
		clearTimer: (id) => (timers = timers.filter((t) => t.id !== id))
	});
	return {
		autosave,
		saves,
		snapshots,
		history,
		edit(gainDb: number) {
			current = doc(gainDb);
			autosave.changed();
		},
		async advance(ms: number) {
			now += ms;
			for (const timer of timers.filter((t) => t.at <= now)) {
				timers = timers.filter((t) => t !== timer);
				timer.run();
			}
			await Promise.resolve();
			await Promise.resolve();
		}
	};
}

describe('Autosave', () => {
	it('commits once, 500 ms after the last of a burst of changes', async () => {
		const r = rig();
		for (const value of [1, 2, 3]) {
			r.edit(value);
			await r.advance(AUTOSAVE_DELAY_MS - 1);
		}
		expect(r.saves).toHaveLength(0);
		await r.advance(1);
		expect(r.saves.map((d) => d.nodes[0].data.gainDb)).toEqual([3]);
		expect(r.history).toHaveLength(1);
	});

	it('takes a snapshot at the first change of content, then only after 30 s and new content', async () => {
		const r = rig();
		// Opened and untouched: saved, no snapshot.
		r.edit(0);
		await r.advance(500);
		expect([r.saves.length, r.snapshots.length]).toEqual([1, 0]);
		const steps: [gainDb: number, wait: number, snapshots: number][] = [
			[1, 500, 1], // the first real change: at once
			[2, 10_000, 1], // 10 s later: none
			[3, 21_000, 2], // 31 s after the snapshot: one
			[3, 40_000, 2] // same content again: none
		];
		for (const [gainDb, wait, count] of steps) {
			r.edit(gainDb);
			await r.advance(wait);
			expect(r.snapshots.length, `gainDb ${gainDb}`).toBe(count);
		}
	});

	it('tries a failed snapshot again at the next commit with new content', async () => {
		let fail = true;
		const r = rig(() => (fail ? Promise.reject(new Error('disk full')) : Promise.resolve()));
		const unhandled: unknown[] = [];
		const keep = (reason: unknown) => unhandled.push(reason);
		process.on('unhandledRejection', keep);
		r.edit(1);
		await r.advance(500);
		fail = false;
		r.edit(2);
		await r.advance(500);
		await new Promise((done) => setTimeout(done, 0));
		process.off('unhandledRejection', keep);
		expect(r.snapshots.map((d) => d.nodes[0].data.gainDb)).toEqual([1, 2]);
		expect(unhandled).toHaveLength(1);
	});

	it('runs a pending commit at once on flush and nothing when none is pending', async () => {
		const r = rig();
		r.autosave.flush();
		expect(r.saves).toHaveLength(0);
		r.edit(4);
		r.autosave.flush();
		expect(r.saves).toHaveLength(1);
		await r.advance(1000);
		expect(r.saves).toHaveLength(1);
	});
});
