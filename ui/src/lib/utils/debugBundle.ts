// The debug bundle: one JSON object assembled from what the stores already hold (environment, sign-in, audio,
// pipelines, update state, activity log). The logs page previews, copies and submits it; the native side
// redacts it and stamps its own identity before uploading.
import type { EnvironmentInfo } from '$lib/backend/environment';
import type { AuthStatus, AudioDeviceInfo } from '$lib/backend/types';
import { SIGNALING_URL_PATTERN, UPDATE_FEED_URL } from '$lib/config/links';
import type { ActivityEntry } from '$lib/stores/activityLog.svelte';
import type { UpdateState } from '$lib/stores/updateStore.svelte';

export interface DebugBundleSources {
	environment: EnvironmentInfo | null;
	online: boolean;
	auth: AuthStatus;
	audio: { isRunning: boolean; runningPipelineId: string | null; inputDevices: AudioDeviceInfo[]; outputDevices: AudioDeviceInfo[] };
	pipelines: { name: string }[];
	update: { state: UpdateState; lastCheckedAt: number | null };
	logs: ActivityEntry[];
	now?: Date;
}

function updateStatus(state: UpdateState, lastCheckedAt: number | null): Record<string, unknown> {
	const status: Record<string, unknown> = { phase: state.phase };
	if ('update' in state) status.version = state.update.version;
	if (state.phase === 'error') status.message = state.message;
	status.channel = 'stable';
	status.feed = UPDATE_FEED_URL;
	status.lastCheckedAt = lastCheckedAt === null ? null : new Date(lastCheckedAt).toISOString();
	return status;
}

export function buildDebugBundle(sources: DebugBundleSources): Record<string, unknown> {
	const env = sources.environment;
	const { user, organization } = sources.auth;
	return {
		app: 'tessel',
		appName: 'Qova Tessel',
		appVersion: env?.appVersion || 'unknown',
		generatedAt: (sources.now ?? new Date()).toISOString(),
		platform: env?.platform || 'unknown',
		arch: env?.arch || 'unknown',
		system: { osVersion: env?.osVersion || 'unknown', shellVersion: env?.shellVersion || 'unknown', online: sources.online },
		auth: {
			phase: sources.auth.phase,
			user: user ? { id: user.id, email: user.email ?? null, name: user.name ?? null } : null,
			organization: organization ? { id: organization.id, name: organization.name } : null
		},
		audio: {
			running: sources.audio.isRunning,
			activePipelineId: sources.audio.runningPipelineId,
			inputs: sources.audio.inputDevices.map((device) => device.name),
			outputs: sources.audio.outputDevices.map((device) => device.name)
		},
		pipelines: { configured: sources.pipelines.length, names: sources.pipelines.map((pipeline) => pipeline.name) },
		network: { signaling: SIGNALING_URL_PATTERN },
		updateStatus: updateStatus(sources.update.state, sources.update.lastCheckedAt),
		logs: sources.logs.map(({ id, at, level, scope, message }) => ({ id, at, level, scope, message }))
	};
}

/** The bundle as the page keeps it: JSON indented with two spaces. */
export function debugBundleText(sources: DebugBundleSources): string {
	return JSON.stringify(buildDebugBundle(sources), null, 2);
}

/** The size of a text in UTF-8 bytes. */
export function utf8Length(text: string): number {
	return new TextEncoder().encode(text).length;
}
