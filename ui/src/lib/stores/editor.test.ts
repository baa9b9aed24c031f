// The editor store on a manual clock: an opened pipeline is saved once, one undo is one step of 500 ms of
// editing, a change made just before an undo is committed first, paste and select-all go through the canvas
// lists, and closing withdraws only the editor's own actions.
import { describe, expect, it } from 'vitest';
import type { ClipboardContent } from '$lib/utils/clipboard';
import type { HistoryState } from '$lib/utils/editorHistory';
import type { LiveEdit } from '$lib/utils/liveEdits';
import type { PipelineDocument } from '$lib/utils/pipelineDocument';
import { cascadePosition, EditorStore, type EditorEnvironment } from './editor.svelte';
import type { EditorActions } from './pipelineStore.svelte';

const opened: PipelineDocument = {
	id: 'p',
	name: 'Voice',
	createdAt: 1,
	updatedAt: 2,
	version: 1,
	nodes: [
		{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: 'Mic' } },
		{ id: 'g', kind: 'gain', position: { x: 200, y: 0 }, data: { gainDb: 0, bypassed: false } }
	],
	edges: [
		{ id: 'e1', source: 'mic', sourceHandle: 'ch1', target: 'g', targetHandle: 'ch1' },
		{ id: 'gone', source: 'mic', sourceHandle: 'ch1', target: 'nowhere', targetHandle: 'ch1' }
	]
};

function rig() {
	let now = 5_000_000;
	let timers: { at: number; run: () => void; id: number }[] = [];
	let nextTimer = 1;
	let nextId = 1;
	let clipboard: ClipboardContent | null = null;
	let published: EditorActions | null = null;
	const saves: HistoryState[] = [];
	const live: LiveEdit[] = [];
	const env: EditorEnvironment = {
		save: async (document) => void saves.push(document),
		addSnapshot: async () => {},
		readClipboard: () => clipboard,
		writeClipboard: (content) => (clipboard = content),
		publish: (actions) => (published = actions),
		published: () => published,
		now: () => now,
		setTimer: (run, ms) => {
			const id = nextTimer++;
			timers.push({ at: now + ms, run, id });
			return id;
		},
		clearTimer: (id) => (timers = timers.filter((t) => t.id !== id)),
		newId: () => `n${nextId++}`,
		sendLive: (edit) => void live.push(edit)
	};
	const editor = new EditorStore(structuredClone(opened), env);
	return {
		editor,
		saves,
		live,
		published: () => published,
		setPublished: (actions: EditorActions | null) => (published = actions),
		advance(ms: number) {
			now += ms;
			for (const timer of timers.filter((t) => t.at <= now)) {
				timers = timers.filter((t) => t !== timer);
				timer.run();
			}
		},
		gain: () => editor.getSnapshot().nodes.find((n) => n.id === 'g')?.data.gainDb
	};
}

function setGain(editor: EditorStore, gainDb: number) {
	editor.replaceNodes(editor.nodes.map((n) => (n.id === 'g' && n.type === 'gain' ? { ...n, data: { ...n.data, gainDb } } : n)));
}

describe('editor store', () => {
	it('opens with connected cables only, publishes its actions and saves once shortly after', () => {
		const r = rig();
		expect(r.editor.edges.map((e) => e.id)).toEqual(['e1']);
		expect(r.published()).toBe(r.editor.actions);
		r.advance(499);
		expect(r.saves).toHaveLength(0);
		r.advance(1);
		expect(r.saves).toHaveLength(1);
		expect(r.saves[0]).not.toHaveProperty('version');
		expect(r.editor.canUndo).toBe(false);
	});

	it('undoes one 500 ms burst of changes per step, committing a pending change first', () => {
		const r = rig();
		r.advance(500);
		for (const value of [1, 2, 3]) {
			setGain(r.editor, value);
			r.advance(100);
		}
		r.advance(500);
		setGain(r.editor, 7);
		// Undo within 500 ms of the change: the change is committed, then undone.
		r.editor.undo();
		expect(r.gain()).toBe(3);
		r.editor.undo();
		expect(r.gain()).toBe(0);
		expect(r.editor.canUndo).toBe(false);
		r.editor.redo();
		r.advance(500);
		expect(r.gain()).toBe(3);
		expect(r.editor.canRedo).toBe(true);
		// A new change after an undo ends the redo branch.
		setGain(r.editor, -4);
		r.advance(500);
		expect(r.editor.canRedo).toBe(false);
	});

	it('sends the live fields an undo or redo puts back to the engine, as the reverted edit did', () => {
		const r = rig();
		r.advance(500);
		setGain(r.editor, -6);
		r.advance(500);
		expect(r.live).toEqual([]);
		r.editor.undo();
		expect(r.live).toEqual([{ command: 'updateEffect', nodeId: 'g', data: { gainDb: 0 } }]);
		r.editor.redo();
		expect(r.live.at(-1)).toEqual({ command: 'updateEffect', nodeId: 'g', data: { gainDb: -6 } });
		// A node added and undone is the re-wire's alone.
		r.advance(500);
		const sent = r.live.length;
		r.editor.addNode('delay');
		r.advance(500);
		r.editor.undo();
		expect(r.live).toHaveLength(sent);
	});

	it('makes no undo step for selecting nodes between edits', () => {
		const r = rig();
		r.advance(500);
		r.editor.selectAll();
		r.advance(500);
		r.editor.replaceNodes(r.editor.nodes.map((n) => ({ ...n, selected: false })));
		r.advance(500);
		expect(r.editor.canUndo).toBe(false);
		expect(r.saves.length).toBe(3);
	});

	it('copies the selection and pastes it cascading, as one undo step', () => {
		const r = rig();
		r.advance(500);
		r.editor.replaceNodes(r.editor.nodes.map((n) => ({ ...n, selected: true })));
		r.editor.copySelection();
		r.editor.paste();
		r.advance(500);
		const pasted = r.editor.nodes.slice(2);
		expect(pasted.map((n) => [n.id, n.position.x, n.position.y, n.selected])).toEqual([
			['n1', 50, 50, true],
			['n2', 250, 50, true]
		]);
		expect(r.editor.edges.at(-1)).toMatchObject({ source: 'n1', target: 'n2', sourceHandle: 'ch1', targetHandle: 'ch1' });
		r.editor.undo();
		expect(r.editor.nodes.map((n) => n.id)).toEqual(['mic', 'g']);
	});

	it('adds nodes with default data at a cascade position or where asked', () => {
		const r = rig();
		r.editor.addNode('delay');
		r.editor.addNode('gain', { x: 7, y: 9 });
		const [delay, gain] = r.editor.nodes.slice(2);
		expect(delay.position).toEqual(cascadePosition(2));
		expect(delay.data).toEqual({ timeMs: 250, feedback: 0.4, mix: 0.35, bypassed: false });
		expect(gain.position).toEqual({ x: 7, y: 9 });
		expect(delay.selected).toBeUndefined();
	});

	it('keeps a name to 64 characters and leaves another editor published when closing', () => {
		const r = rig();
		expect(r.editor.rename('x'.repeat(70))).toHaveLength(64);
		const other = { ...r.editor.actions };
		r.setPublished(other);
		r.editor.close();
		expect(r.published()).toBe(other);
		r.setPublished(r.editor.actions);
		r.editor.close();
		expect(r.published()).toBeNull();
	});
});
