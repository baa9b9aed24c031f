// Vite configuration of the front-end build and of its two test projects: `unit` (logic, in Node, beside the
// code under src/) and `pages` (the built app in headless Debian chromium, under tests/pages).
import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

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
					testTimeout: 90_000,
					hookTimeout: 60_000
				}
			},
			{
				test: {
					name: 'pages',
					include: ['tests/pages/**/*.test.ts'],
					environment: 'node',
					testTimeout: 60_000,
					hookTimeout: 60_000,
					// One browser per file; files share the machine with the native suites.
					fileParallelism: false
				}
			}
		]
	}
});
