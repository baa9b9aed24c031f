// The sign-in store follows command replies and the two account events; busy covers the requests that take it.
import { beforeEach, describe, expect, it } from 'vitest';
import { useTransport } from '$lib/bridge';
import { fakeCoreTransport, type FakeCoreControl } from '$lib/bridge/fakeCore';
import type { AuthStatus } from '$lib/backend/types';
import { activityLog } from './activityLog.svelte';
import { authStore } from './authStore.svelte';

const signedIn: AuthStatus = {
	phase: 'signed_in',
	user: { id: 'u', name: 'Ann', email: 'ann@example.com' },
	organization: { id: 'org', name: 'Org', slug: 'org' },
	teams: [
		{ id: 't1', name: 'One', role: 'member' },
		{ id: 't2', name: 'Two', role: 'member' }
	],
	selectedTeamId: 't1'
};

let core: FakeCoreControl;

beforeEach(async () => {
	authStore.destroy();
	const fake = fakeCoreTransport({ handlers: { auth_status: () => signedIn } });
	core = fake.control;
	useTransport(fake);
	activityLog.clear();
	await authStore.init();
});

describe('authStore', () => {
	it('takes the status and names its phase in the activity log', () => {
		expect(authStore.status).toEqual(signedIn);
		expect(authStore.selectedTeam?.name).toBe('One');
		expect(activityLog.entries[0]).toMatchObject({ level: 'info', scope: 'authentication', message: 'signed_in' });
	});

	it('keeps user, organisation and teams when a login error arrives', () => {
		core.emit('auth://login_error', 'The browser sign-in was cancelled');
		expect(authStore.status).toEqual({ ...signedIn, phase: 'error', message: 'The browser sign-in was cancelled' });
		expect(activityLog.entries[0]).toMatchObject({ level: 'error', message: 'The browser sign-in was cancelled' });
	});

	it('follows status events', () => {
		core.emit('auth://status_changed', { ...signedIn, selectedTeamId: 't2' });
		expect(authStore.selectedTeam?.name).toBe('Two');
		core.emit('auth://status_changed', { ...signedIn, selectedTeamId: 'gone' });
		expect(authStore.selectedTeam).toBeNull();
	});

	it('rejects an unknown team with the native text, keeps the status and clears busy', async () => {
		const pending = authStore.selectTeam('nope');
		expect(authStore.busy).toBe(true);
		await expect(pending).rejects.toBe('team not found');
		expect(authStore.busy).toBe(false);
		expect(authStore.status).toEqual(signedIn);
	});

	it('does not take busy for cancelling a sign-in', async () => {
		const pending = authStore.cancelLogin();
		expect(authStore.busy).toBe(false);
		await pending;
		expect(authStore.status.phase).toBe('signed_out');
	});

	it('falls back to signed out when the status cannot be read', async () => {
		authStore.destroy();
		const fake = fakeCoreTransport({
			handlers: {
				auth_status: () => {
					throw 'account service unreachable';
				}
			}
		});
		useTransport(fake);
		await authStore.init();
		expect(authStore.status).toEqual({ phase: 'signed_out', teams: [] });
		expect(activityLog.entries[0]).toMatchObject({ level: 'warning', message: 'Authentication status is unavailable' });
		expect(fake.control.listeners('auth://status_changed')).toBe(0);
	});
});
