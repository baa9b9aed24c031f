// Which nodes the canvas counts as out of view, on stand-ins for the node elements and the two observers: the test
// says what each watched element's intersection is, as the web view would report it after a layout.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { watchOffScreenNodes } from './offScreenNodes';

/** A node element (`.svelte-flow__node[data-id]`) whose card may hold a readings part. */
class FakeNode {
	isConnected = true;
	readonly dataset: { id: string };
	part: object | null;
	constructor(id: string, part: object | null) {
		this.dataset = { id };
		this.part = part;
	}
	querySelector(selector: string) {
		return selector === '[data-readings]' ? this.part : null;
	}
}

class FakeRoot {
	nodes: FakeNode[] = [];
	readonly list = {};
	querySelector(selector: string) {
		return selector === '.svelte-flow__nodes' ? this.list : null;
	}
	querySelectorAll() {
		return this.nodes;
	}
}

type Entry = { target: object; isIntersecting: boolean };
let intersections: { watching: Set<object>; report: (entries: Entry[]) => void } | null = null;

class FakeIntersectionObserver {
	readonly watching = new Set<object>();
	constructor(readonly report: (entries: Entry[]) => void) {
		intersections = this;
	}
	observe(target: object) {
		this.watching.add(target);
	}
	unobserve(target: object) {
		this.watching.delete(target);
	}
	disconnect() {
		this.watching.clear();
	}
}

class FakeMutationObserver {
	observe() {}
	disconnect() {}
}

const saved = { io: globalThis.IntersectionObserver, mo: globalThis.MutationObserver };
beforeEach(() => {
	Object.assign(globalThis, { IntersectionObserver: FakeIntersectionObserver, MutationObserver: FakeMutationObserver });
});
afterEach(() => {
	Object.assign(globalThis, { IntersectionObserver: saved.io, MutationObserver: saved.mo });
	intersections = null;
});

/** The canvas over `nodes`, and every set of off-screen ids it reported. */
function watchNodes(nodes: FakeNode[]) {
	const root = new FakeRoot();
	root.nodes = nodes;
	const reports: string[][] = [];
	const stop = watchOffScreenNodes(root as unknown as HTMLElement, (ids) => reports.push([...ids].sort()));
	return { reports, stop, observer: intersections! };
}

describe('off-screen nodes', () => {
	it("watch a card's readings part: a card whose edge shows while its part lies beyond the view is out of view", () => {
		const part = {};
		const spectrum = new FakeNode('sp', part);
		const meter = new FakeNode('lm', null);
		const { reports, observer } = watchNodes([spectrum, meter]);
		expect([...observer.watching]).toEqual([part, meter]);
		observer.report([
			{ target: part, isIntersecting: false },
			{ target: meter, isIntersecting: true }
		]);
		expect(reports.at(-1)).toEqual(['sp']);
		observer.report([{ target: part, isIntersecting: true }]);
		expect(reports.at(-1)).toEqual([]);
	});

	it('watch the readings part of a card filled in after its node joined the canvas, from its first report on', () => {
		const spectrum = new FakeNode('sp', null);
		const { reports, observer } = watchNodes([spectrum]);
		expect([...observer.watching]).toEqual([spectrum]);
		const part = {};
		spectrum.part = part;
		// The node's edge is in view; its first report only moves the watch to the part.
		observer.report([{ target: spectrum, isIntersecting: true }]);
		expect([...observer.watching]).toEqual([part]);
		expect(reports).toEqual([]);
		observer.report([{ target: part, isIntersecting: false }]);
		expect(reports.at(-1)).toEqual(['sp']);
	});

	it('keep watching a card without a readings part by its node, and forget a node that left', () => {
		const gate = new FakeNode('gate', null);
		const { reports, observer, stop } = watchNodes([gate]);
		observer.report([{ target: gate, isIntersecting: false }]);
		expect([...observer.watching]).toEqual([gate]);
		expect(reports.at(-1)).toEqual(['gate']);
		observer.report([{ target: gate, isIntersecting: true }]);
		expect(reports.at(-1)).toEqual([]);
		stop();
		expect(observer.watching.size).toBe(0);
	});
});
