// The debug bundle, the crash issue text and the log console's helpers, as pure functions.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetEnvironmentInfo } from '$lib/backend/environment';
import { buildDebugBundle, utf8Length } from '$lib/utils/debugBundle';
import { crashIssueTitle, crashReportText, scriptErrorReport } from './crashReporter.svelte';
import { CONSOLE_CAPTURE_LIMIT, copyLine, formatConsoleArgument, logConsole, messageParts, passesFilters, type LogLine } from './logConsole.svelte';

beforeEach(() => resetEnvironmentInfo());

const sources = {
	environment: null,
	online: true,
	auth: { phase: 'signed_in' as const, teams: [], user: { id: 'u', email: 'a@b.c', name: 'Ann', avatarUrl: 'x' }, organization: { id: 'o', name: 'Org', slug: 's' } },
	audio: { isRunning: true, runningPipelineId: 'p', inputDevices: [{ id: '1', name: 'Mic', kind: 'input' }], outputDevices: [] },
	pipelines: [{ name: 'A' }, { name: 'A' }],
	logs: [],
	now: new Date(Date.UTC(2026, 0, 2, 3, 4, 5))
};

describe('debug bundle', () => {
	it('reads "unknown" before the environment is loaded and keeps only the listed user fields', () => {
		const bundle = buildDebugBundle({ ...sources, update: { state: { phase: 'idle' }, lastCheckedAt: null } });
		expect(bundle).toMatchObject({
			appVersion: 'unknown',
			generatedAt: '2026-01-02T03:04:05.000Z',
			platform: 'unknown',
			arch: 'unknown',
			system: { osVersion: 'unknown', shellVersion: 'unknown', online: true },
			auth: { phase: 'signed_in', user: { id: 'u', email: 'a@b.c', name: 'Ann' }, organization: { id: 'o', name: 'Org' } },
			audio: { running: true, activePipelineId: 'p', inputs: ['Mic'], outputs: [] },
			pipelines: { configured: 2, names: ['A', 'A'] },
			logs: []
		});
	});

	it.each([
		[{ phase: 'available', update: { version: '2.0.0' }, notes: null }, { phase: 'available', version: '2.0.0' }],
		[{ phase: 'error', message: 'boom' }, { phase: 'error', message: 'boom' }],
		[{ phase: 'up_to_date' }, { phase: 'up_to_date' }]
	] as const)('writes the update state %o', (state, expected) => {
		const status = buildDebugBundle({ ...sources, update: { state, lastCheckedAt: 0 } }).updateStatus as Record<string, unknown>;
		expect(Object.keys(status)).toEqual([...Object.keys(expected), 'channel', 'feed', 'lastCheckedAt']);
		expect(status).toMatchObject({ ...expected, channel: 'stable', lastCheckedAt: '1970-01-01T00:00:00.000Z' });
	});

	it('counts UTF-8 bytes, not characters', () => {
		expect(utf8Length('é♫😀')).toBe(2 + 3 + 4);
	});
});

describe('crash report text', () => {
	const report = { source: 'scriptError' as const, message: `${'m'.repeat(200)}\nline two`, at: 0 };

	it('cuts the title to the first line and 80 characters', () => {
		expect(crashIssueTitle(report)).toBe(`[crash] ${'m'.repeat(80)}`);
	});

	it('writes the diagnostic lines, the user agent before the facts load, and no stack block without a stack', () => {
		vi.stubGlobal('navigator', { userAgent: 'TestAgent/1.0' });
		const lines = crashReportText(report).split('\n');
		expect(lines.slice(0, 10)).toEqual([
			'## Diagnostic info',
			'- **App:** Qova Tessel ? (desktop shell ?)',
			'- **OS:** TestAgent/1.0',
			'- **Source:** scriptError',
			'- **Time:** 1970-01-01T00:00:00.000Z',
			'',
			'**Message:**',
			'```',
			report.message.split('\n')[0],
			'line two'
		]);
		expect(lines).not.toContain('**Stack:**');
		expect(lines.slice(-3)).toEqual(['## Additional context', '<!-- Screenshots, logs, related issues, anything else useful. -->', '']);
		vi.unstubAllGlobals();
	});
});

describe('script errors', () => {
	const thrown = new Error('ResizeObserver loop completed with undelivered notifications.');
	it.each([
		['no report of the resize observers\' loop notice (WebKit)', 'ResizeObserver loop completed with undelivered notifications.', null, null],
		['no report of the resize observers\' loop notice (Chromium)', 'ResizeObserver loop limit exceeded', undefined, null],
		['a report of an uncaught error', 'Uncaught TypeError: x is undefined', new TypeError('x is undefined'), 'Uncaught TypeError: x is undefined'],
		['a report of an error event without an error', 'Script error.', null, 'Script error.'],
		['a report of the notice\'s text thrown by a script', thrown.message, thrown, thrown.message]
	])('%s', (_, message, error, reported) => {
		const report = scriptErrorReport({ message, error }, 7);
		expect(report?.message ?? null).toBe(reported);
		if (report) expect(report).toMatchObject({ source: 'scriptError', at: 7 });
		if (report && error) expect(report.stack).toBe(error.stack);
	});
});

describe('log console', () => {
	const line = (level: string, target: string, message: string): LogLine => ({ at: 0, level, target, message, origin: 'native' });

	it('filters by level and by trimmed, lower-cased text over target and message', () => {
		const l = line('warn', 'qova::Audio', 'Speaker lost');
		expect(passesFilters(l, 'WARN', '')).toBe(true);
		expect(passesFilters(l, 'ERROR', '')).toBe(false);
		expect(passesFilters(l, 'ALL', '  AUDIO speaker ')).toBe(true);
		expect(passesFilters(l, 'ALL', 'mic')).toBe(false);
	});

	it('formats console arguments and copy lines', () => {
		const circular: Record<string, unknown> = {};
		circular.self = circular;
		expect([formatConsoleArgument('t'), formatConsoleArgument(new RangeError('r')), formatConsoleArgument({ a: 1 }), formatConsoleArgument(circular)]).toEqual([
			't',
			'RangeError: r',
			'{"a":1}',
			'[object Object]'
		]);
		expect(copyLine(line('info', 'x', 'm'))).toMatch(/^\d\d:\d\d:\d\d INFO  \[x\] m$/);
	});

	it('marks name= words at the start or after white space only', () => {
		expect(messageParts('id=1 a.b_c=2 x=y=3 e-mail=4')).toEqual([
			{ text: 'id', key: true },
			{ text: '=1 ', key: false },
			{ text: 'a.b_c', key: true },
			{ text: '=2 ', key: false },
			{ text: 'x', key: true },
			{ text: '=y=3 e-mail=4', key: false }
		]);
	});

	it('keeps the newest 2000 console lines', () => {
		for (let i = 0; i <= CONSOLE_CAPTURE_LIMIT; i++) logConsole.push('INFO', `line ${i}`);
		expect(logConsole.consoleEntries).toHaveLength(CONSOLE_CAPTURE_LIMIT);
		expect(logConsole.consoleEntries[0].message).toBe('line 1');
	});
});
