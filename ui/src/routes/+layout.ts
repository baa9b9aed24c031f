// The app is a client-only single page: no server rendering, no prerendered pages beyond the fallback.
export const ssr = false;
export const prerender = false;
