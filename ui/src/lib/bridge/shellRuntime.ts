// The runtime that the desktop shell injects into the main web view at document start, and the transport
// over it. The shell defines `window.__TESSEL_SHELL__` before any page script runs.
import { commandFailure } from './commandFailure';
import type { EventHandler, Transport } from './transport';

/**
 * What the shell injects as `window.__TESSEL_SHELL__`:
 * - `invoke(command, args)`: an application command (snake_case name) or a facility command keyed
 *   "plugin:<facility>|<command>"; resolves with the JSON reply, rejects with the error text (or with
 *   { message, facts } when the core sent facts beside it).
 * - `listen(event, handler)`: resolves with a listener id; the handler receives {event, payload}.
 * - `unlisten(event, id)`: ends that listener.
 * - `platform`: the OS platform name, readable synchronously ("linux", "windows", "macos").
 */
export interface ShellRuntime {
	invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
	listen(event: string, handler: EventHandler): Promise<number>;
	unlisten(event: string, id: number): Promise<void> | void;
	platform: string;
}

export function shellTransport(runtime: ShellRuntime): Transport {
	return {
		kind: 'shell',
		invoke: (command, args) =>
			runtime.invoke(command, args ?? {}).catch((error: unknown) => {
				const withFacts = error as { message?: unknown; facts?: unknown } | null;
				throw typeof withFacts === 'object' && withFacts !== null && 'facts' in withFacts ? commandFailure(withFacts.message, withFacts.facts) : error;
			}),
		async listen(event, handler) {
			const id = await runtime.listen(event, handler);
			return () => {
				void runtime.unlisten(event, id);
			};
		},
		platform: () => (typeof runtime.platform === 'string' ? runtime.platform : null)
	};
}
