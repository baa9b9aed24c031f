// SvelteKit configuration: a static single-page build (no server rendering) whose output the desktop shell
// embeds; every unknown path falls back to index.html and the client router takes over.
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', precompress: false, strict: true }),
		// The shell serves the app from its own scheme; relative asset paths keep it independent of the origin.
		paths: { relative: false }
	}
};

export default config;
