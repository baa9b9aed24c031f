// The live readings of the engine's taps, handed to the panels that show them: a panel subscribes to the
// readings of the one node it draws, and each event goes straight to that node's subscribers. One native
// subscription per event serves every panel; it starts with the first panel and ends with the last, so a page
// without meters listens to nothing. The feed also knows which nodes a shown panel draws (`shownNodeIds`), and the
// page tells the core (`ShownNodesReport`), which then sends the readings of those nodes only: a page without
// panels costs neither the core's writing nor the web view's parsing of thirty rounds of readings a second.
import { backend } from '$lib/backend/backend';
import type { GainReductionEvent, LufsEvent, MeterEvent, ScopeEvent } from '$lib/backend/types';

type Unlisten = () => void;
type Listen<T> = (callback: (payload: T) => void) => Promise<Unlisten>;

interface NativeSubscription {
	ended: boolean;
	stop: Unlisten | null;
}

const byNodeId = (reading: { nodeId: string }) => reading?.nodeId;

export class MeterFeed<T> {
	private readonly byNode = new Map<string, Set<(reading: T) => void>>();
	private native: NativeSubscription | null = null;
	private readonly keyOf: (reading: T) => string;

	/** `onShownChange` hears every change of `shownNodeIds()`; `keyOf` names what a reading belongs to (its node by
	 * default). */
	constructor(
		private readonly listen: Listen<T>,
		private readonly onShownChange: () => void = () => {},
		keyOf?: (reading: T) => string
	) {
		this.keyOf = keyOf ?? (byNodeId as (reading: T) => string);
	}

	/** Hands `onReading` every reading of `nodeId` until the returned function is called. */
	subscribe(nodeId: string, onReading: (reading: T) => void): Unlisten {
		let handlers = this.byNode.get(nodeId);
		if (!handlers) {
			this.byNode.set(nodeId, (handlers = new Set()));
			this.onShownChange();
		}
		// The same function may subscribe twice (two panels sharing a handler); each subscription ends by itself.
		const handler = (reading: T) => onReading(reading);
		handlers.add(handler);
		if (!this.native) this.start();
		let subscribed = true;
		return () => {
			if (!subscribed) return;
			subscribed = false;
			handlers.delete(handler);
			if (handlers.size === 0 && this.byNode.get(nodeId) === handlers) {
				this.byNode.delete(nodeId);
				this.onShownChange();
			}
			if (this.byNode.size === 0) this.end();
		};
	}

	/** The nodes whose readings a shown panel draws. */
	shownNodeIds(): string[] {
		return [...this.byNode.keys()];
	}

	private deliver(reading: T): void {
		const handlers = this.byNode.get(this.keyOf(reading));
		if (!handlers) return;
		for (const handler of handlers) handler(reading);
	}

	private start(): void {
		const native: NativeSubscription = { ended: false, stop: null };
		this.native = native;
		this.listen((reading) => this.deliver(reading)).then(
			(unlisten) => (native.ended ? unlisten() : (native.stop = unlisten)),
			() => {
				// A failed subscription is tried again by the next panel that subscribes.
				if (this.native === native) this.native = null;
			}
		);
	}

	private end(): void {
		const native = this.native;
		this.native = null;
		if (!native) return;
		native.ended = true;
		native.stop?.();
	}
}

/**
 * Tells the core which nodes the shown panels draw: the union of its feeds' nodes less those outside the canvas's
 * view, or every node while someone watches them all. Changes made together (a pipeline's panels mounting) are one report, sent once they are done;
 * a report equal to the last one is not sent again, and a failed one is sent again with the next change.
 */
export class ShownNodesReport {
	private feeds: { shownNodeIds(): string[] }[] = [];
	private everyNodeWatchers = 0;
	private offScreen: ReadonlySet<string> = new Set();
	private last: string | null = null;
	private due = false;

	constructor(private readonly send: (nodeIds: string[], everyNode: boolean) => Promise<unknown>) {}

	/** The feeds whose nodes make up the report. */
	track(feeds: { shownNodeIds(): string[] }[]): void {
		this.feeds = feeds;
	}

	/** Some feed's nodes changed (or the page started): report once the current task is done. */
	changed(): void {
		if (this.due) return;
		this.due = true;
		queueMicrotask(() => {
			this.due = false;
			this.flush();
		});
	}

	/** The nodes whose panels are outside the canvas's view (none without a canvas). */
	setOffScreen(nodeIds: ReadonlySet<string>): void {
		this.offScreen = nodeIds;
		this.changed();
	}

	/** Every node's readings are wanted until the returned function is called. */
	watchEveryNode(): () => void {
		this.everyNodeWatchers += 1;
		this.changed();
		let watching = true;
		return () => {
			if (!watching) return;
			watching = false;
			this.everyNodeWatchers -= 1;
			this.changed();
		};
	}

	private flush(): void {
		const everyNode = this.everyNodeWatchers > 0;
		const drawn = new Set(this.feeds.flatMap((feed) => feed.shownNodeIds()));
		const nodeIds = everyNode ? [] : [...drawn].filter((id) => !this.offScreen.has(id)).sort();
		const report = JSON.stringify([nodeIds, everyNode]);
		if (report === this.last) return;
		this.last = report;
		this.send(nodeIds, everyNode).catch(() => {
			if (this.last === report) this.last = null;
		});
	}
}

export const shownNodes = new ShownNodesReport((nodeIds, everyNode) => backend.showMeterNodes(nodeIds, everyNode));
const shownChanged = () => shownNodes.changed();

/** The readings of the level ("audio://meter"), loudness, gain-reduction and scope taps. */
export const meters = {
	level: new MeterFeed<MeterEvent>(backend.onMeter, shownChanged),
	loudness: new MeterFeed<LufsEvent>(backend.onLufs, shownChanged),
	gainReduction: new MeterFeed<GainReductionEvent>(backend.onGainReduction, shownChanged),
	scope: new MeterFeed<ScopeEvent>(backend.onScope, shownChanged)
};
shownNodes.track(Object.values(meters));
