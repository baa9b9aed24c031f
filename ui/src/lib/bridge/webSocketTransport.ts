// The developer bridge: the page talks to a real headless core (tools/tessel-cmd --bridge) over a WebSocket on
// 127.0.0.1. Calls go out as {"id","cmd","args"} text frames and come back as {"id","ok"} or {"id","err"} (with
// "facts" beside the error when the core sent any);
// events arrive as {"event","payload"}. The headless core has no shell facilities, so facility calls
// ("plugin:...") are served in the page.
import { PageFacilities } from './pageFacilities';
import { EventHub } from './eventHub';
import { commandFailure } from './commandFailure';
import type { Transport } from './transport';

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

/** The bridge URL may only point at this machine: the token in it opens the whole core. */
export function checkBridgeUrl(text: string): URL {
	const url = new URL(text);
	if (url.protocol !== 'ws:' || !['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname)) {
		throw new Error(`The developer bridge must be a ws:// address on this machine, not ${url.origin}`);
	}
	return url;
}

export function webSocketTransport(bridgeUrl: string, facilities = new PageFacilities()): Transport {
	const url = checkBridgeUrl(bridgeUrl);
	const pending = new Map<number, Pending>();
	const hub = new EventHub();
	let nextId = 1;
	let closedReason: string | null = null;

	const socket = new WebSocket(url);
	const opened = new Promise<void>((resolve, reject) => {
		socket.addEventListener('open', () => resolve(), { once: true });
		socket.addEventListener('error', () => reject('The developer bridge could not be reached'), { once: true });
	});
	// A failed connection is reported to each caller, not as an unhandled rejection.
	opened.catch(() => {});

	socket.addEventListener('message', (message) => {
		let data: { id?: number; ok?: unknown; err?: unknown; facts?: unknown; event?: string; payload?: unknown };
		try {
			data = JSON.parse(String(message.data));
		} catch {
			return;
		}
		if (typeof data.event === 'string') {
			hub.emit({ event: data.event, payload: data.payload });
			return;
		}
		const call = data.id === undefined ? undefined : pending.get(data.id);
		if (!call) return;
		pending.delete(data.id!);
		if ('err' in data) call.reject(commandFailure(data.err, data.facts));
		else call.resolve(data.ok ?? null);
	});
	socket.addEventListener('close', () => {
		closedReason = 'The developer bridge closed';
		for (const call of pending.values()) call.reject(closedReason);
		pending.clear();
	});

	return {
		kind: 'websocket',
		async invoke(command, args = {}) {
			if (command.startsWith('plugin:')) return facilities.call(command, args);
			await opened;
			if (closedReason) throw closedReason;
			const id = nextId++;
			return new Promise((resolve, reject) => {
				pending.set(id, { resolve, reject });
				socket.send(JSON.stringify({ id, cmd: command, args }));
			});
		},
		listen: (event, handler) => hub.listen(event, handler),
		platform: () => facilities.platform()
	};
}
