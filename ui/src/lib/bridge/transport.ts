// The shape every core connection has (shell web view, developer WebSocket bridge, in-page fake core).
// Only the bridge module sees transports; the rest of the front-end imports invoke/listen from `$lib/bridge`.

export interface CoreEvent<T = unknown> {
	event: string;
	payload: T;
}

export type EventHandler<T = unknown> = (event: CoreEvent<T>) => void;

export interface Transport {
	readonly kind: 'shell' | 'websocket' | 'fake' | 'none';
	/** Runs an application command or a facility command ("plugin:<facility>|<command>"). */
	invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
	/** Subscribes to a named event; resolves with the function that ends the subscription. */
	listen(event: string, handler: EventHandler): Promise<() => void>;
	/** The OS platform name ("linux", "windows", "macos", ...), known synchronously. */
	platform(): string | null;
}
