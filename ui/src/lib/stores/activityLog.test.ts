// The activity log keeps the newest 200 entries and numbers them for the life of the page.
import { describe, expect, it } from 'vitest';
import { ACTIVITY_LOG_LIMIT, activityLog } from './activityLog.svelte';

describe('activityLog', () => {
	it('drops the oldest entry at the 201st record and keeps counting after clear', () => {
		activityLog.clear();
		for (let i = 0; i < 201; i++) activityLog.record('info', 'app', `m${i}`);
		expect(activityLog.entries).toHaveLength(ACTIVITY_LOG_LIMIT);
		expect(activityLog.entries[0].message).toBe('m200');
		expect(activityLog.entries.at(-1)!.message).toBe('m1');
		const lastSequence = Number(activityLog.entries[0].id.split('-')[1]);
		activityLog.clear();
		activityLog.record('error', 'workspace', 'after');
		expect(activityLog.entries).toHaveLength(1);
		expect(activityLog.entries[0]).toMatchObject({ level: 'error', scope: 'workspace', message: 'after' });
		expect(Number(activityLog.entries[0].id.split('-')[1])).toBe(lastSequence + 1);
	});
});
