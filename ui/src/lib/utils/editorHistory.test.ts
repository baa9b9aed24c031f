// The undo history: one step per change of content, at most 50 states, the redo branch dropped by a new step.
import { describe, expect, it } from 'vitest';
import { EditorHistory, HISTORY_LIMIT, type HistoryState } from './editorHistory';

const state = (gainDb: number, extra: Partial<HistoryState> = {}): HistoryState => ({
	id: 'p',
	name: 'P',
	createdAt: 1,
	updatedAt: 2,
	nodes: [{ id: 'g', kind: 'gain', position: { x: 0, y: 0 }, data: { gainDb } }],
	edges: [],
	...extra
});

describe('EditorHistory', () => {
	it('adds no step for a state with the same content (a rename, a new time, a selection)', () => {
		const history = new EditorHistory(state(0));
		expect(history.push(state(0, { name: 'Renamed', updatedAt: 50 }))).toBe(false);
		expect(history.canUndo).toBe(false);
		expect(history.push(state(1))).toBe(true);
		expect(history.canUndo).toBe(true);
	});

	it('walks back and forth one step at a time and stops at both ends', () => {
		const history = new EditorHistory(state(0));
		history.push(state(1));
		history.push(state(2));
		expect(history.undo()?.nodes[0].data.gainDb).toBe(1);
		expect(history.undo()?.nodes[0].data.gainDb).toBe(0);
		expect(history.undo()).toBeNull();
		expect(history.redo()?.nodes[0].data.gainDb).toBe(1);
		expect(history.redo()?.nodes[0].data.gainDb).toBe(2);
		expect(history.redo()).toBeNull();
	});

	it('drops the redo branch when a new step follows an undo', () => {
		const history = new EditorHistory(state(0));
		history.push(state(1));
		history.push(state(2));
		history.undo();
		// The reverted state comes back through the autosave: same content, no step, redo still possible.
		expect(history.push(state(1))).toBe(false);
		expect(history.canRedo).toBe(true);
		history.push(state(9));
		expect(history.canRedo).toBe(false);
		expect(history.undo()?.nodes[0].data.gainDb).toBe(1);
	});

	it.each([
		[10, 10],
		[49, 49],
		[55, 49]
	])('after %i changes allows %i undo steps', (changes, undos) => {
		expect(HISTORY_LIMIT).toBe(50);
		const history = new EditorHistory(state(0));
		for (let i = 1; i <= changes; i++) history.push(state(i));
		let steps = 0;
		while (history.undo()) steps++;
		expect(steps).toBe(undos);
	});
});
