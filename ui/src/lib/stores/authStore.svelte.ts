// The front-end's copy of the account state: who is signed in, the organisation, its teams and the selected
// team (which the shell turns into the workspace scope), and the phase of the browser sign-in. Kept current
// from command replies and the two account events; the sidebar and the settings page use its actions.
import { authBackend } from '$lib/backend/authBackend';
import type { AuthStatus } from '$lib/backend/types';
import { errorText } from '$lib/utils/errorText';
import { activityLog } from './activityLog.svelte';

const signedOut = (): AuthStatus => ({ phase: 'signed_out', teams: [] });

class AuthStore {
	status = $state.raw<AuthStatus>(signedOut());
	busy = $state(false);
	selectedTeam = $derived(this.status.teams?.find((team) => team.id === this.status.selectedTeamId) ?? null);
	private unlistenStatus: (() => void) | null = null;
	private unlistenError: (() => void) | null = null;

	async init(): Promise<void> {
		try {
			this.status = await authBackend.status();
			activityLog.record('info', 'authentication', this.status.phase);
			this.unlistenStatus = await authBackend.onStatusChanged((status) => {
				this.status = status;
				activityLog.record('info', 'authentication', status.phase);
			});
			this.unlistenError = await authBackend.onLoginError((message) => {
				this.status = { ...this.status, phase: 'error', message };
				activityLog.record('error', 'authentication', errorText(message));
			});
		} catch {
			this.status = signedOut();
			activityLog.record('warning', 'authentication', 'Authentication status is unavailable');
		}
	}

	private async busyWhile(request: () => Promise<AuthStatus>): Promise<AuthStatus> {
		this.busy = true;
		try {
			this.status = await request();
			return this.status;
		} finally {
			this.busy = false;
		}
	}

	async beginLogin(): Promise<void> {
		await this.busyWhile(authBackend.beginLogin);
		activityLog.record('info', 'authentication', 'Browser sign-in started');
	}

	async cancelLogin(): Promise<void> {
		this.status = await authBackend.cancelLogin();
	}

	async refresh(): Promise<void> {
		await this.busyWhile(authBackend.refresh);
	}

	async signOut(): Promise<void> {
		await this.busyWhile(authBackend.signOut);
		activityLog.record('info', 'authentication', 'Signed out');
	}

	async selectTeam(teamId: string): Promise<void> {
		await this.busyWhile(() => authBackend.selectTeam(teamId));
		activityLog.record('info', 'workspace', `Selected team ${teamId}`);
	}

	destroy(): void {
		this.unlistenStatus?.();
		this.unlistenError?.();
		this.unlistenStatus = this.unlistenError = null;
	}
}

export const authStore = new AuthStore();
