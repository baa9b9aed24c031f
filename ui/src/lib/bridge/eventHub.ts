// Event subscriptions kept in the page, for transports that receive every event and hand each to its
// subscribers (the developer bridge, the fake core).
import type { CoreEvent, EventHandler } from './transport';

export class EventHub {
	private subscribers = new Map<string, Set<EventHandler>>();

	/** Adds a handler; resolves with the function that removes it (each call is its own subscription). */
	async listen(event: string, handler: EventHandler): Promise<() => void> {
		let set = this.subscribers.get(event);
		if (!set) this.subscribers.set(event, (set = new Set()));
		const own: EventHandler = (e) => handler(e);
		set.add(own);
		return () => {
			set.delete(own);
		};
	}

	emit(message: CoreEvent): void {
		for (const handler of [...(this.subscribers.get(message.event) ?? [])]) handler(message);
	}

	count(event: string): number {
		return this.subscribers.get(event)?.size ?? 0;
	}
}
