// Chooses, once per page, how the front-end reaches the core: the shell's injected runtime when present;
// else the developer WebSocket bridge named by the page URL (?bridge=<ws url with token>); else the in-page
// fake core when a test script asks for it, the URL says ?core=fake, or in the dev server. A production page
// with none of these answers every call with a clear error.
import { fakeCoreTransport } from './fakeCore';
import { shellTransport } from './shellRuntime';
import type { Transport } from './transport';
import { webSocketTransport } from './webSocketTransport';

const BRIDGE_SESSION_KEY = 'tessel:bridge';
const NOT_CONNECTED = 'Qova Tessel is not connected to its core';

/** A connection that answers every call with `reason`, so the page still renders and shows the failure. */
function disconnected(reason = NOT_CONNECTED): Transport {
	if (typeof console !== 'undefined') console.error(reason);
	return {
		kind: 'none',
		invoke: async () => {
			throw reason;
		},
		listen: async () => {
			throw reason;
		},
		platform: () => null
	};
}

/** The bridge URL from the page address, remembered for the tab so reloads and navigation keep it. */
function bridgeUrlFromPage(): string | null {
	const fromQuery = new URLSearchParams(location.search).get('bridge');
	if (fromQuery) {
		sessionStorage.setItem(BRIDGE_SESSION_KEY, fromQuery);
		return fromQuery;
	}
	return sessionStorage.getItem(BRIDGE_SESSION_KEY);
}

export function connect(): Transport {
	if (typeof window === 'undefined') return disconnected('Qova Tessel runs in a web view');
	if (window.__TESSEL_SHELL__) return shellTransport(window.__TESSEL_SHELL__);
	const bridge = bridgeUrlFromPage();
	if (bridge) {
		try {
			return webSocketTransport(bridge);
		} catch (error) {
			return disconnected(error instanceof Error ? error.message : String(error));
		}
	}
	const wantsFake = new URLSearchParams(location.search).get('core') === 'fake';
	if (window.__TESSEL_FAKE_CORE__ || wantsFake || import.meta.env.DEV) {
		const fake = fakeCoreTransport(window.__TESSEL_FAKE_CORE__);
		window.__tesselFakeCore = fake.control;
		return fake;
	}
	return disconnected();
}
