// The state of the update check as the pages show it, and the user's choices in the store file
// "updater_prefs.json" ("autoCheck", absent means true; "skippedVersion", absent means none). The update dialog,
// the sidebar, the settings page and the logs page's debug bundle read the state; the check runs through the
// native update commands, the install through the shell's updater facility, then the application restarts. A
// found update stays kept by the core (under its resource id) until it is installed or the flow ends, which closes
// it. Release notes are those the core read from the project's releases (the check's "releaseNotes"), else the
// feed's own: the page connects to nothing outside the application.
import { getEnvironmentInfo } from '$lib/backend/environment';
import { processFacility, updater } from '$lib/backend/shell';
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
	/** The message of the last check when it failed (a silent one too, which ends idle); null once one succeeds. */
	lastFailure = $state<string | null>(null);
}

export const updateStore = new UpdateStore();

/** Whether the update dialog shows `state`: it does in every phase but idle and a check under way. */
export function showsUpdateDialog(state: UpdateState): boolean {
	return state.phase !== 'idle' && state.phase !== 'checking';
}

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

export async function getSkippedVersion(): Promise<string | null> {
	try {
		const skipped = await prefs.get<string>('skippedVersion');
		return typeof skipped === 'string' ? skipped : null;
	} catch {
		return null;
	}
}

/** Lets the core drop the update a state keeps (the flow has ended without installing it). */
function closeKept(state: UpdateState): void {
	if (state.phase !== 'available' || state.update.rid === undefined) return;
	updater.close(Number(state.update.rid)).catch(() => {
		// Nothing is kept under it any more: nothing to drop.
	});
}

/** Remembers the version so that the check at launch no longer offers it; a failed write is ignored. */
export async function skipVersion(version: string): Promise<void> {
	closeKept(updateStore.state);
	try {
		await prefs.set('skippedVersion', version);
		await prefs.save();
	} catch {
		// The dialog closes all the same; the version is offered again at the next launch.
	}
	updateStore.state = { phase: 'idle' };
}

/** Closes the update dialog (not offered while installing). */
export function dismissUpdate(): void {
	if (updateStore.state.phase === 'installing') return;
	closeKept(updateStore.state);
	updateStore.state = { phase: 'idle' };
}

const UNSUPPORTED_MARK = 'None of the fallback platforms';

function osName(platform: string): string {
	if (platform === 'windows') return 'Windows';
	if (platform === 'macos') return 'macOS';
	return platform.charAt(0).toUpperCase() + platform.slice(1);
}

/**
 * Asks the native updater for a newer version. A silent check (at launch) ends idle instead of reporting
 * "up to date", an unsupported platform or a failure. Release notes are the release's, else the feed's body.
 */
export async function runUpdateCheck(silent = false): Promise<void> {
	closeKept(updateStore.state);
	updateStore.state = { phase: 'checking' };
	activityLog.record('info', 'updates', 'Checking the stable OTA channel');
	try {
		const found = await backend.checkForUpdates();
		updateStore.lastCheckedAt = Date.now();
		updateStore.lastFailure = null;
		if (!found) {
			updateStore.state = { phase: silent ? 'idle' : 'up_to_date' };
			activityLog.record('info', 'updates', 'This install is current');
			return;
		}
		if (silent && found.version === (await getSkippedVersion())) {
			closeKept({ phase: 'available', update: found, notes: null });
			updateStore.state = { phase: 'idle' };
			return;
		}
		const notes = found.releaseNotes?.trim() || found.body?.trim() || null;
		updateStore.state = { phase: 'available', update: found, notes };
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
		updateStore.lastFailure = message;
		updateStore.state = silent ? { phase: 'idle' } : { phase: 'error', message };
		activityLog.record('error', 'updates', message);
	}
}

/**
 * Downloads and installs the update of an "available" state through the shell's updater, following its progress,
 * then restarts into the new version. Does nothing in any other phase.
 */
export async function installUpdate(): Promise<void> {
	const state = updateStore.state;
	if (state.phase !== 'available') return;
	const update = state.update;
	updateStore.state = { phase: 'downloading', update, downloaded: 0, total: null };
	activityLog.record('info', 'updates', `Downloading version ${update.version}`);
	try {
		await updater.downloadAndInstall(Number(update.rid), (event) => {
			const now = updateStore.state;
			if (event.event === 'Started') {
				updateStore.state = { phase: 'downloading', update, downloaded: 0, total: event.data.contentLength ?? null };
			} else if (event.event === 'Progress') {
				if (now.phase === 'downloading') updateStore.state = { ...now, downloaded: now.downloaded + event.data.chunkLength };
			} else if (event.event === 'Finished') {
				updateStore.state = { phase: 'installing', update };
			}
		});
		activityLog.record('info', 'updates', `Installing version ${update.version}`);
		updateStore.state = { phase: 'installing', update };
		await processFacility.restart();
	} catch (error) {
		const message = errorText(error);
		updateStore.state = { phase: 'error', message };
		activityLog.record('error', 'updates', message);
	}
}

/** The downloaded share of the total in per cent, rounded and at most 100; 0 without a known non-zero total. */
export function downloadPercent(downloaded: number, total: number | null): number {
	if (!total) return 0;
	return Math.min(100, Math.round((downloaded / total) * 100));
}

/** Bytes as megabytes with one decimal: "1.0 MB". */
export function formatMegabytes(bytes: number): string {
	return `${(bytes / 1_000_000).toFixed(1)} MB`;
}
