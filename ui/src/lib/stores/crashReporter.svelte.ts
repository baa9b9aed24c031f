// Crashes as the crash dialog shows them, one report at a time: native panics (live through "error://panic",
// from earlier runs through take_crash_reports), uncaught script errors and unhandled promise rejections;
// and the issue text a user files for one.
import { formatPlatform, getEnvironmentInfo } from '$lib/backend/environment';
import { backend } from '$lib/backend/backend';
import type { CrashRecord } from '$lib/backend/types';
import { NEW_ISSUE_URL } from '$lib/config/links';

export type CrashSource = 'nativePanic' | 'scriptError' | 'unhandledRejection';

export interface CrashReport {
	source: CrashSource;
	message: string;
	stack?: string;
	thread?: string;
	at: number;
	previousRun?: boolean;
}

class CrashReporter {
	current = $state.raw<CrashReport | null>(null);

	report(report: CrashReport): void {
		this.current = report;
	}

	dismiss(): void {
		this.current = null;
	}
}

export const crashReporter = new CrashReporter();

function recordTime(ts: CrashRecord['ts']): number {
	if (typeof ts === 'number') return ts;
	if (typeof ts === 'string') {
		const parsed = Date.parse(ts);
		if (!Number.isNaN(parsed)) return parsed;
	}
	return Date.now();
}

function fromRecord(record: CrashRecord, at: number, previousRun?: boolean): CrashReport {
	const report: CrashReport = { source: 'nativePanic', message: String(record.message ?? ''), at };
	if (record.backtrace) report.stack = record.backtrace;
	if (record.thread) report.thread = record.thread;
	if (previousRun) report.previousRun = true;
	return report;
}

/**
 * The report of an error event on the window, or null for the resize observers' loop notice: the web view sends
 * it as an error event without an error when a resize observer's callback changes a size it observes (the canvas
 * measuring its nodes does), and holds the rest of that loop's notifications for the next frame. Nothing failed,
 * so it is no crash to show; the same text thrown by a script is.
 */
export function scriptErrorReport(event: Pick<ErrorEvent, 'message' | 'error'>, at: number): CrashReport | null {
	const error: unknown = event.error;
	if (error == null && /^ResizeObserver loop\b/.test(event.message ?? '')) return null;
	const report: CrashReport = { source: 'scriptError', message: event.message || String(error), at };
	if (error instanceof Error && error.stack) report.stack = error.stack;
	return report;
}

let started = false;

/** Installs the crash capture once per page load. */
export async function startCrashCapture(): Promise<void> {
	if (started) return;
	started = true;
	await backend.onPanic((record) => crashReporter.report(fromRecord(record ?? {}, Date.now())));
	backend.takeCrashReports().then(
		(records) => {
			for (const record of records ?? []) crashReporter.report(fromRecord(record, recordTime(record.ts), true));
		},
		() => {}
	);
	window.addEventListener('error', (event) => {
		const report = scriptErrorReport(event, Date.now());
		if (report) crashReporter.report(report);
	});
	window.addEventListener('unhandledrejection', (event) => {
		const reason = event.reason;
		const message = reason instanceof Error ? reason.message : typeof reason === 'string' ? reason : JSON.stringify(reason);
		const report: CrashReport = { source: 'unhandledRejection', message, at: Date.now() };
		if (reason instanceof Error && reason.stack) report.stack = reason.stack;
		crashReporter.report(report);
	});
}

export const SHELL_NAME = 'desktop shell';

/** The issue body for a crash report. */
export function crashReportText(report: CrashReport): string {
	const env = getEnvironmentInfo();
	const lines = [
		'## Diagnostic info',
		`- **App:** Qova Tessel ${env?.appVersion || '?'} (${SHELL_NAME} ${env?.shellVersion || '?'})`,
		`- **OS:** ${env ? formatPlatform(env) : navigator.userAgent}`,
		`- **Source:** ${report.source}${report.thread ? ` (thread: ${report.thread})` : ''}`,
		`- **Time:** ${new Date(report.at).toISOString()}`,
		'',
		'**Message:**',
		'```',
		report.message,
		'```'
	];
	if (report.stack) lines.push('', '**Stack:**', '```', report.stack, '```');
	lines.push(
		'',
		'## Steps to reproduce',
		'<!-- What were you doing when this happened? Be specific. -->',
		'1. ',
		'2. ',
		'3. ',
		'',
		'## Expected behavior',
		'<!-- What did you expect to happen? -->',
		'',
		'## Additional context',
		'<!-- Screenshots, logs, related issues, anything else useful. -->',
		''
	);
	return lines.join('\n');
}

/** "[crash] " and the first line of the message, cut to 80 characters. */
export function crashIssueTitle(report: CrashReport): string {
	return `[crash] ${report.message.split('\n')[0].slice(0, 80)}`;
}

export function crashIssueUrl(report: CrashReport): string {
	const query = [
		['template', 'crash.yml'],
		['title', crashIssueTitle(report)],
		['body', crashReportText(report)]
	]
		.map(([key, value]) => `${key}=${encodeURIComponent(value)}`)
		.join('&');
	return `${NEW_ISSUE_URL}?${query}`;
}
