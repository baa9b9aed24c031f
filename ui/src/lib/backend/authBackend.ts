// The sign-in side of the facade: the six account commands and the two account events (used by the sign-in store).
import { invoke, listen } from '$lib/bridge';
import type { AuthStatus } from './types';

export const authBackend = {
	status: () => invoke<AuthStatus>('auth_status'),
	beginLogin: () => invoke<AuthStatus>('auth_begin_login'),
	cancelLogin: () => invoke<AuthStatus>('auth_cancel_login'),
	refresh: () => invoke<AuthStatus>('auth_refresh'),
	signOut: () => invoke<AuthStatus>('auth_sign_out'),
	selectTeam: (teamId: string) => invoke<AuthStatus>('auth_select_team', { teamId }),
	onStatusChanged: (callback: (status: AuthStatus) => void) =>
		listen<AuthStatus>('auth://status_changed', (e) => callback(e.payload)),
	onLoginError: (callback: (message: string) => void) =>
		listen<string>('auth://login_error', (e) => callback(e.payload))
};
