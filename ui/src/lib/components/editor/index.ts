// The editor's components as the page and the rest of the front-end use them.
export { default as Flow } from './Flow.svelte';
export { default as Node } from '$lib/components/nodes/Node.svelte';
export { default as SavedIndicator } from './SavedIndicator.svelte';
export { default as Sidebar } from './Sidebar.svelte';
export { default as SnapshotHistory } from './SnapshotHistory.svelte';
export { default as UndoRedo } from './UndoRedo.svelte';
