import { describe, expect, it } from 'vitest';
import { MeterFeed } from './meters.svelte';

type Reading = { nodeId: string; value: number };

/** A native event whose subscription the test resolves (or fails) by hand, with its open subscriptions. */
function fakeEvent() {
	const pending: { callback: (reading: Reading) => void; resolve: () => void; reject: () => void }[] = [];
	const open = new Set<(reading: Reading) => void>();
	const listen = (callback: (reading: Reading) => void) =>
		new Promise<() => void>((resolve, reject) => {
			pending.push({
				callback,
				resolve: () => {
					open.add(callback);
					resolve(() => open.delete(callback));
				},
				reject: () => reject(new Error('listen failed'))
			});
		});
	const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
	return { listen, pending, open, settle, emit: (reading: Reading) => open.forEach((callback) => callback(reading)) };
}

describe('MeterFeed', () => {
	it('hands each reading only to the subscribers of its node, through one native subscription', async () => {
		const event = fakeEvent();
		const feed = new MeterFeed<Reading>(event.listen);
		const seen: string[] = [];
		feed.subscribe('a', (r) => seen.push(`a1:${r.value}`));
		feed.subscribe('a', (r) => seen.push(`a2:${r.value}`));
		feed.subscribe('b', (r) => seen.push(`b:${r.value}`));
		expect(event.pending).toHaveLength(1);
		event.pending[0].resolve();
		await event.settle();
		event.emit({ nodeId: 'a', value: 1 });
		event.emit({ nodeId: 'c', value: 2 });
		event.emit({ nodeId: 'b', value: 3 });
		expect(seen).toEqual(['a1:1', 'a2:1', 'b:3']);
		expect(feed.shownNodeIds().sort()).toEqual(['a', 'b']);
	});

	it('ends the native subscription with the last subscriber and starts it again with the next', async () => {
		const event = fakeEvent();
		const feed = new MeterFeed<Reading>(event.listen);
		const first = feed.subscribe('a', () => {});
		const second = feed.subscribe('b', () => {});
		event.pending[0].resolve();
		await event.settle();
		first();
		expect(event.open.size).toBe(1);
		second();
		second();
		expect(event.open.size).toBe(0);
		expect(feed.shownNodeIds()).toEqual([]);

		const seen: number[] = [];
		feed.subscribe('a', (r) => seen.push(r.value));
		expect(event.pending).toHaveLength(2);
		event.pending[1].resolve();
		await event.settle();
		event.emit({ nodeId: 'a', value: 7 });
		expect(seen).toEqual([7]);
	});

	it('ends a native subscription that arrives after its last subscriber left', async () => {
		const event = fakeEvent();
		const feed = new MeterFeed<Reading>(event.listen);
		const stop = feed.subscribe('a', () => {});
		stop();
		event.pending[0].resolve();
		await event.settle();
		expect(event.open.size).toBe(0);
	});

	it('subscribes again for the next panel after a failed subscription', async () => {
		const event = fakeEvent();
		const feed = new MeterFeed<Reading>(event.listen);
		feed.subscribe('a', () => {});
		event.pending[0].reject();
		await event.settle();
		const seen: number[] = [];
		feed.subscribe('b', (r) => seen.push(r.value));
		expect(event.pending).toHaveLength(2);
		event.pending[1].resolve();
		await event.settle();
		event.emit({ nodeId: 'b', value: 5 });
		expect(seen).toEqual([5]);
	});

	it('keeps the subscription of a handler subscribed twice until both end', async () => {
		const event = fakeEvent();
		const feed = new MeterFeed<Reading>(event.listen);
		const seen: number[] = [];
		const handler = (r: Reading) => seen.push(r.value);
		const first = feed.subscribe('a', handler);
		feed.subscribe('a', handler);
		event.pending[0].resolve();
		await event.settle();
		first();
		event.emit({ nodeId: 'a', value: 4 });
		expect(seen).toEqual([4]);
	});
});
