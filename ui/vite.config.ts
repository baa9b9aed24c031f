// Vite configuration of the front-end build and of its test projects: `unit` (logic, in Node, beside the code
// under src/), `pages` (the built app in headless Debian chromium, under tests/pages), `contract` (the app against
// the real headless core) and `window` (the application in its real window, driven through WebKitWebDriver).
import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

// What a page shows after a click or an event can take seconds on a loaded machine (two cores shared with the
// native suites), past expect.poll's one-second default; a condition that never holds still fails.
const browserPoll = { timeout: 10_000, interval: 50 };

export default defineConfig({
	plugins: [sveltekit()],
	build: { target: 'es2022', chunkSizeWarningLimit: 600 },
	test: {
		projects: [
			{
				extends: true,
				test: {
					name: 'unit',
					include: ['src/**/*.test.ts'],
					environment: 'node',
					setupFiles: ['tests/support/unitSetup.ts'],
					// Tests that re-import the stores transform them again; a loaded CI machine needs the margin.
					testTimeout: 30_000
				}
			},
			{
				test: {
					name: 'contract',
					include: ['tests/contract/**/*.test.ts'],
					environment: 'node',
					expect: { poll: browserPoll },
					testTimeout: 90_000,
					hookTimeout: 60_000
				}
			},
			{
				test: {
					name: 'window',
					include: ['tests/window/**/*.test.ts'],
					environment: 'node',
					expect: { poll: browserPoll },
					testTimeout: 240_000,
					hookTimeout: 60_000,
					// Each file drives an application with the X server's one pointer and keyboard.
					fileParallelism: false
				}
			},
			{
				test: {
					name: 'pages',
					include: ['tests/pages/**/*.test.ts'],
					environment: 'node',
					expect: { poll: browserPoll },
					testTimeout: 60_000,
					hookTimeout: 60_000,
					// One browser per file; files share the machine with the native suites.
					fileParallelism: false
				}
			}
		]
	}
});
