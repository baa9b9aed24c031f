// The live readings of the engine's taps, handed to the panels that show them: a panel subscribes to the
// readings of the one node it draws, and each event goes straight to that node's subscribers. One native
// subscription per event serves every panel; it starts with the first panel and ends with the last, so a page
// without meters listens to nothing. The feed also knows which nodes a shown panel draws (`shownNodeIds`).
import { backend } from '$lib/backend/backend';
import type { GainReductionEvent, LufsEvent, MeterEvent, ScopeEvent } from '$lib/backend/types';

type Unlisten = () => void;
type Listen<T> = (callback: (payload: T) => void) => Promise<Unlisten>;

interface NativeSubscription {
	ended: boolean;
	stop: Unlisten | null;
}

export class MeterFeed<T extends { nodeId: string }> {
	private readonly byNode = new Map<string, Set<(reading: T) => void>>();
	private native: NativeSubscription | null = null;

	constructor(private readonly listen: Listen<T>) {}

	/** Hands `onReading` every reading of `nodeId` until the returned function is called. */
	subscribe(nodeId: string, onReading: (reading: T) => void): Unlisten {
		let handlers = this.byNode.get(nodeId);
		if (!handlers) this.byNode.set(nodeId, (handlers = new Set()));
		// The same function may subscribe twice (two panels sharing a handler); each subscription ends by itself.
		const handler = (reading: T) => onReading(reading);
		handlers.add(handler);
		if (!this.native) this.start();
		let subscribed = true;
		return () => {
			if (!subscribed) return;
			subscribed = false;
			handlers.delete(handler);
			if (handlers.size === 0 && this.byNode.get(nodeId) === handlers) this.byNode.delete(nodeId);
			if (this.byNode.size === 0) this.end();
		};
	}

	/** The nodes whose readings a shown panel draws. */
	shownNodeIds(): string[] {
		return [...this.byNode.keys()];
	}

	private deliver(reading: T): void {
		const handlers = this.byNode.get(reading?.nodeId);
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

/** The readings of the level ("audio://meter"), loudness, gain-reduction and scope taps. */
export const meters = {
	level: new MeterFeed<MeterEvent>(backend.onMeter),
	loudness: new MeterFeed<LufsEvent>(backend.onLufs),
	gainReduction: new MeterFeed<GainReductionEvent>(backend.onGainReduction),
	scope: new MeterFeed<ScopeEvent>(backend.onScope)
};
