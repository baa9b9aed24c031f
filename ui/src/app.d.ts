// Global types of the front-end: the runtime the desktop shell injects and the fake core's test script.
import type { ShellRuntime } from '$lib/bridge/shellRuntime';
import type { FakeCoreScript, FakeCoreControl } from '$lib/bridge/fakeCore';

declare global {
	interface Window {
		__TESSEL_SHELL__?: ShellRuntime;
		__TESSEL_FAKE_CORE__?: FakeCoreScript;
		__tesselFakeCore?: FakeCoreControl;
	}
}

export {};
