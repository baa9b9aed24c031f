// The stack of open modal dialogs. `open` resolves with the value the dialog is closed with (nothing after
// Escape or the close button); Escape closes only the top dialog, and only when it may be closed. The root
// layout's modal host renders the stack.
import { createId } from '$lib/utils/ids';
import type { Component } from 'svelte';

export interface ModalParams {
	canClose?: boolean;
	description?: string;
	size?: 'sm' | 'md' | 'lg' | 'xl';
	[key: string]: unknown;
}

/** What the host hands a dialog's body: the params it was opened with and its record's id. */
export type ModalBodyProps = ModalParams & { modalId: string };

export interface ModalRecord {
	id: string;
	title: string;
	component: Component<ModalBodyProps>;
	params: ModalParams & { canClose: boolean };
	zIndex: number;
}

class ModalManager {
	modals = $state.raw<ModalRecord[]>([]);
	private settle = new Map<string, (value: unknown) => void>();
	private nextZ = 100;
	private listening = false;

	get isOpen(): boolean {
		return this.modals.length > 0;
	}

	/** Opens `component` (any dialog body: it is handed `params` and its `modalId`) on top of the stack. */
	open<T = unknown>(title: string, component: Component<never>, params: ModalParams = {}): Promise<T | undefined> {
		if (!this.listening && typeof window !== 'undefined') {
			this.listening = true;
			window.addEventListener('keydown', (event) => {
				if (event.key === 'Escape' && this.isOpen) this.closeTop();
			});
		}
		const id = createId();
		// The body gets the params its caller gave for it; the host cannot know their types.
		const body = component as unknown as Component<ModalBodyProps>;
		const record: ModalRecord = { id, title, component: body, params: { ...params, canClose: params.canClose !== false }, zIndex: this.nextZ++ };
		this.modals = [...this.modals, record];
		this.updateBody();
		return new Promise<T | undefined>((resolve) => this.settle.set(id, resolve as (value: unknown) => void));
	}

	close(id: string, value?: unknown): void {
		this.modals = this.modals.filter((modal) => modal.id !== id);
		const resolve = this.settle.get(id);
		this.settle.delete(id);
		resolve?.(value);
		this.updateBody();
	}

	closeTop(value?: unknown): void {
		const top = this.modals.at(-1);
		if (top && top.params.canClose) this.close(top.id, value);
	}

	closeAll(): void {
		for (const modal of [...this.modals]) this.close(modal.id);
	}

	private updateBody(): void {
		if (typeof document !== 'undefined') document.body.classList.toggle('overflow-hidden', this.isOpen);
	}
}

export const modalManager = new ModalManager();
