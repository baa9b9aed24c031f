import { describe, expect, it } from 'vitest';
import { MeterFeed, ShownNodesReport } from './meters.svelte';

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

describe('ShownNodesReport', () => {
	/** Two feeds reporting through one report, with the reports it sent (and whether each is to fail). */
	function reportOf(failing = false) {
		const sent: [string[], boolean][] = [];
		const report = new ShownNodesReport(async (nodeIds, everyNode) => {
			sent.push([nodeIds, everyNode]);
			if (failing) throw 'Command show_meter_nodes not found';
		});
		const changed = () => report.changed();
		const level = new MeterFeed<Reading>(fakeEvent().listen, changed);
		const scope = new MeterFeed<Reading>(fakeEvent().listen, changed);
		report.track([level, scope]);
		const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
		return { sent, report, level, scope, settle };
	}

	it('sends the nodes of every feed once per change, panels that appear together as one report', async () => {
		const { sent, report, level, scope, settle } = reportOf();
		report.changed();
		await settle();
		expect(sent).toEqual([[[], false]]);
		const stopB = level.subscribe('b', () => {});
		level.subscribe('a', () => {});
		scope.subscribe('b', () => {});
		const stopC = scope.subscribe('c', () => {});
		await settle();
		expect(sent.slice(1)).toEqual([[['a', 'b', 'c'], false]]);
		stopB();  // "b" is still drawn by its scope
		await settle();
		expect(sent).toHaveLength(2);
		stopC();
		await settle();
		expect(sent.slice(2)).toEqual([[['a', 'b'], false]]);
	});

	it('asks for every node while someone watches them all, and for the shown ones after', async () => {
		const { sent, report, level, settle } = reportOf();
		level.subscribe('a', () => {});
		const stop = report.watchEveryNode();
		await settle();
		expect(sent).toEqual([[[], true]]);
		stop();
		stop();
		await settle();
		expect(sent.slice(1)).toEqual([[['a'], false]]);
	});

	it('leaves out the nodes outside the canvas view until they are back', async () => {
		const { sent, report, level, scope, settle } = reportOf();
		level.subscribe('a', () => {});
		scope.subscribe('b', () => {});
		report.setOffScreen(new Set(['b', 'z']));
		await settle();
		expect(sent).toEqual([[['a'], false]]);
		report.setOffScreen(new Set());
		await settle();
		expect(sent.slice(1)).toEqual([[['a', 'b'], false]]);
	});

	it('sends a failed report again with the next change', async () => {
		const { sent, report, level, settle } = reportOf(true);
		const stop = level.subscribe('a', () => {});
		await settle();
		stop();
		level.subscribe('a', () => {});
		await settle();
		report.changed();
		await settle();
		expect(sent).toEqual([
			[['a'], false],
			[['a'], false],
			[['a'], false]
		]);
	});
});
