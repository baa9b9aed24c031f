// The application settings ("app:settings" in local storage): update check at launch, snapshot limit, editor
// grid and launch at login. The settings page edits them and calls persist after each change.
import { autostart } from '$lib/backend/shell';
import { readLocalJson, writeLocalJson } from '$lib/persistence/localJson';

export const MAX_SNAPSHOT_CHOICES = [10, 20, 50, 100] as const;
export const GRID_SIZE_CHOICES = [10, 20, 40] as const;

const KEY = 'app:settings';

export const APP_SETTINGS_DEFAULTS = {
	checkUpdatesOnLaunch: true,
	maxSnapshots: 20,
	snapToGrid: false,
	gridSize: 20,
	launchOnStartup: false
};

type Settings = typeof APP_SETTINGS_DEFAULTS;

class AppSettings {
	checkUpdatesOnLaunch = $state(APP_SETTINGS_DEFAULTS.checkUpdatesOnLaunch);
	maxSnapshots = $state(APP_SETTINGS_DEFAULTS.maxSnapshots);
	snapToGrid = $state(APP_SETTINGS_DEFAULTS.snapToGrid);
	gridSize = $state(APP_SETTINGS_DEFAULTS.gridSize);
	launchOnStartup = $state(APP_SETTINGS_DEFAULTS.launchOnStartup);

	constructor() {
		this.apply(typeof localStorage === 'undefined' ? APP_SETTINGS_DEFAULTS : readLocalJson(KEY, APP_SETTINGS_DEFAULTS));
	}

	private apply(settings: Settings): void {
		this.checkUpdatesOnLaunch = settings.checkUpdatesOnLaunch;
		this.maxSnapshots = settings.maxSnapshots;
		this.snapToGrid = settings.snapToGrid;
		this.gridSize = settings.gridSize;
		this.launchOnStartup = settings.launchOnStartup;
	}

	persist(): void {
		const { checkUpdatesOnLaunch, maxSnapshots, snapToGrid, gridSize, launchOnStartup } = this;
		writeLocalJson(KEY, { checkUpdatesOnLaunch, maxSnapshots, snapToGrid, gridSize, launchOnStartup });
	}

	reset(): void {
		this.apply(APP_SETTINGS_DEFAULTS);
		this.persist();
	}

	/** Mirrors the shell's launch-at-login state; nothing is persisted and a failure is ignored. */
	async syncLaunchOnStartup(): Promise<void> {
		try {
			this.launchOnStartup = await autostart.isEnabled();
		} catch {
			// keep the stored value
		}
	}
}

export const appSettings = new AppSettings();
