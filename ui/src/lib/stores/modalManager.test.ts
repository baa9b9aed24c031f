// The modal stack: z-index order, canClose, and the value each open() settles with.
import { describe, expect, it } from 'vitest';
import ConfirmDialog from '$lib/components/overlays/ConfirmDialog.svelte';
import { modalManager } from './modalManager.svelte';

describe('modalManager', () => {
	it('stacks above every earlier modal, closes the top one only when it may, and settles each promise', async () => {
		const first = modalManager.open('First', ConfirmDialog);
		const locked = modalManager.open('Locked', ConfirmDialog, { canClose: false });
		const [a, b] = modalManager.modals;
		expect(b.zIndex).toBeGreaterThan(a.zIndex);
		modalManager.closeTop();
		expect(modalManager.modals.map((m) => m.title)).toEqual(['First', 'Locked']);
		modalManager.close(b.id, 'done');
		await expect(locked).resolves.toBe('done');
		modalManager.closeTop();
		await expect(first).resolves.toBeUndefined();
		expect(modalManager.isOpen).toBe(false);
		modalManager.close(a.id, 'again');
		expect(modalManager.modals).toEqual([]);
		modalManager.open('Later', ConfirmDialog);
		expect(modalManager.modals[0].zIndex).toBeGreaterThan(b.zIndex);
		modalManager.closeAll();
	});
});
