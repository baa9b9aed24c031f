// The state of the update check as the pages show it, and the user's automatic-check choice in the store file
// "updater_prefs.json" ("autoCheck", absent means true). The sidebar, the settings page and the logs page's
// debug bundle read the state; the check itself and the install run through the native update commands.
import { getEnvironmentInfo } from '$lib/backend/environment';
import { StoreFile } from '$lib/backend/storeFile';
import { backend } from '$lib/backend/backend';
import type { UpdateMetadata } from '$lib/backend/types';
import { errorText } from '$lib/utils/errorText';
import { activityLog } from './activityLog.svelte';

export type UpdatePhase = 'idle' | 'checking' | 'up_to_date' | 'available' | 'downloading' | 'installing' | 'unsupported' | 'error';

/** The update found by a check, as the updater installs it. */
export type UpdateHandle = UpdateMetadata;

export type UpdateState =
	| { phase: 'idle' | 'checking' | 'up_to_date' }
	| { phase: 'available'; update: UpdateHandle; notes: string | null }
	| { phase: 'downloading'; update: UpdateHandle; downloaded: number; total: number | null }
	| { phase: 'installing'; update: UpdateHandle }
	| { phase: 'unsupported' | 'error'; message: string };

const prefs = new StoreFile('updater_prefs.json');

class UpdateStore {
	state = $state.raw<UpdateState>({ phase: 'idle' });
	lastCheckedAt = $state<number | null>(null);
}

export const updateStore = new UpdateStore();

/** The offered version of a state that carries one. */
export function updateVersion(state: UpdateState): string | null {
	return 'update' in state ? state.update.version : null;
}

export async function getAutoCheck(): Promise<boolean> {
	try {
		return (await prefs.get<boolean>('autoCheck')) !== false;
	} catch {
		return true;
	}
}

export async function setAutoCheck(value: boolean): Promise<void> {
	await prefs.set('autoCheck', value);
	await prefs.save();
}

const UNSUPPORTED_MARK = 'None of the fallback platforms';

function osName(platform: string): string {
	if (platform === 'windows') return 'Windows';
	if (platform === 'macos') return 'macOS';
	return platform.charAt(0).toUpperCase() + platform.slice(1);
}

/**
 * Asks the native updater for a newer version. A silent check (at launch) ends idle instead of reporting
 * "up to date", an unsupported platform or a failure. Release notes come from the feed's body.
 */
export async function runUpdateCheck(silent = false): Promise<void> {
	updateStore.state = { phase: 'checking' };
	activityLog.record('info', 'updates', 'Checking the stable OTA channel');
	try {
		const found = await backend.checkForUpdates();
		updateStore.lastCheckedAt = Date.now();
		if (!found) {
			updateStore.state = { phase: silent ? 'idle' : 'up_to_date' };
			activityLog.record('info', 'updates', 'This install is current');
			return;
		}
		updateStore.state = { phase: 'available', update: found, notes: found.body?.trim() || null };
		activityLog.record('info', 'updates', `Version ${found.version} is available`);
	} catch (error) {
		const text = errorText(error);
		if (text.includes(UNSUPPORTED_MARK)) {
			const env = getEnvironmentInfo();
			const message = `Unfortunately, the latest version has no build for ${env?.arch ?? 'unknown'} on ${osName(env?.platform ?? '')}. It looks like you built it yourself, or this platform is no longer supported.`;
			updateStore.state = silent ? { phase: 'idle' } : { phase: 'unsupported', message };
			return;
		}
		const diagnosis = await backend.diagnoseUpdateError().catch(() => '');
		const message = diagnosis ? `${text}\n\n${diagnosis}` : text;
		updateStore.lastCheckedAt = Date.now();
		updateStore.state = silent ? { phase: 'idle' } : { phase: 'error', message };
		activityLog.record('error', 'updates', message);
	}
}
