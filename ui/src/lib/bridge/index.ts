// The command bridge: the one module through which the front-end reaches the native core. `invoke` runs a
// command (or a shell facility command "plugin:<facility>|<command>"), `listen` subscribes to an event.
// Which transport carries them is decided here once; nothing else knows.
import { connect } from './connection';
import type { EventHandler, Transport } from './transport';

export type { CoreEvent, EventHandler, Transport } from './transport';

let transport: Transport | null = null;

function current(): Transport {
	transport ??= connect();
	return transport;
}

/** Runs a command; resolves with its JSON reply and rejects with its error text. */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
	try {
		return current().invoke(command, args) as Promise<T>;
	} catch (error) {
		return Promise.reject(error);
	}
}

/** Subscribes to a named event; resolves with the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void> {
	try {
		return current().listen(event, handler as EventHandler);
	} catch (error) {
		return Promise.reject(error);
	}
}

/** The OS platform name, read synchronously; null when the connection cannot tell. */
export function platform(): string | null {
	return current().platform();
}

export function transportKind(): Transport['kind'] {
	return current().kind;
}

/** Replaces the connection (unit tests, which run without a page). */
export function useTransport(replacement: Transport | null): void {
	transport = replacement;
}
