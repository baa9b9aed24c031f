// Facts about the running environment (application and shell versions, OS), read once from the shell's
// application and OS facilities and cached; the logs page and the About dialog show them.
import { app, os } from './shell';

export interface EnvironmentInfo {
	appVersion: string;
	shellVersion: string;
	platform: string;
	osVersion: string;
	arch: string;
}

let cached: EnvironmentInfo | null = null;

/** Reads the five facts in parallel; only a finished load is cached, so overlapping first calls both read. */
export async function loadEnvironmentInfo(): Promise<EnvironmentInfo> {
	if (cached) return cached;
	const [appVersion, shellVersion, osVersion, arch] = await Promise.all([app.version(), app.shellVersion(), os.version(), os.arch()]);
	const info = { appVersion, shellVersion, platform: os.platform() ?? '', osVersion, arch };
	cached = info;
	return info;
}

export function getEnvironmentInfo(): EnvironmentInfo | null {
	return cached;
}

export function formatPlatform(info: Pick<EnvironmentInfo, 'platform' | 'osVersion' | 'arch'>): string {
	const name = info.platform === 'macos' ? 'macOS' : info.platform === 'linux' ? 'Linux' : info.platform;
	return `${name} ${info.osVersion} (${info.arch})`;
}

/** Forgets the cached facts (unit tests). */
export function resetEnvironmentInfo(): void {
	cached = null;
}
