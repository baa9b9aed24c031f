// The in-memory record of what the user saw happen (newest first, at most 200 entries); stores and pages
// write it, the logs page shows it. Nothing of it is stored.

export type ActivityLevel = 'info' | 'warning' | 'error';

export interface ActivityEntry {
	id: string;
	at: number;
	level: ActivityLevel;
	scope: string;
	message: string;
}

export const ACTIVITY_LOG_LIMIT = 200;

class ActivityLog {
	entries = $state.raw<ActivityEntry[]>([]);
	private sequence = 0;

	record(level: ActivityLevel, scope: string, message: string): void {
		const at = Date.now();
		const entry = { id: `${at}-${this.sequence++}`, at, level, scope, message };
		this.entries = [entry, ...this.entries].slice(0, ACTIVITY_LOG_LIMIT);
	}

	/** Empties the list; ids keep counting on. */
	clear(): void {
		this.entries = [];
	}
}

export const activityLog = new ActivityLog();
