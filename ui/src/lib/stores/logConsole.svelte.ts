// The log console's data: the native log ring as last read with get_logs, and the lines captured from the web
// view's console (newest 2000), joined in time order; with the console capture and the filters it shows.
import { backend } from '$lib/backend/backend';

export const CONSOLE_CAPTURE_LIMIT = 2000;

export interface LogLine {
	at: number | string;
	level: string;
	target: string;
	message: string;
	origin: 'native' | 'console';
}

type ConsoleMethod = 'debug' | 'log' | 'info' | 'warn' | 'error';
const CAPTURED: Record<ConsoleMethod, string> = { debug: 'DEBUG', log: 'INFO', info: 'INFO', warn: 'WARN', error: 'ERROR' };

export const LEVEL_FILTERS = ['ALL', 'ERROR', 'WARN', 'INFO', 'DEBUG', 'TRACE'] as const;
export type LevelFilter = (typeof LEVEL_FILTERS)[number];

function timeOf(at: number | string): number {
	return typeof at === 'number' ? at : Date.parse(at) || 0;
}

/** One console argument as text: a text unchanged, an error as "name: message", anything else as JSON. */
export function formatConsoleArgument(value: unknown): string {
	if (typeof value === 'string') return value;
	if (value instanceof Error) return `${value.name}: ${value.message}`;
	try {
		const text = JSON.stringify(value);
		return text === undefined ? String(value) : text;
	} catch {
		return String(value);
	}
}

class LogConsole {
	open = $state(false);
	nativeEntries = $state.raw<LogLine[]>([]);
	consoleEntries = $state.raw<LogLine[]>([]);
	entries = $derived([...this.nativeEntries, ...this.consoleEntries].sort((a, b) => timeOf(a.at) - timeOf(b.at)));
	private installed = false;

	push(level: string, message: string, target = 'webview'): void {
		const line: LogLine = { at: Date.now(), level, target, message, origin: 'console' };
		const next = [...this.consoleEntries, line];
		this.consoleEntries = next.length > CONSOLE_CAPTURE_LIMIT ? next.slice(next.length - CONSOLE_CAPTURE_LIMIT) : next;
	}

	async refresh(): Promise<void> {
		const entries = await backend.getLogs();
		this.nativeEntries = (entries ?? []).map((entry) => ({ ...entry, origin: 'native' }));
	}

	async clear(): Promise<void> {
		this.nativeEntries = [];
		this.consoleEntries = [];
		await backend.clearLogs();
	}

	/** Wraps the five console methods once per page: each still logs, then its line is captured. */
	installConsoleCapture(): void {
		if (this.installed || typeof console === 'undefined') return;
		this.installed = true;
		for (const method of Object.keys(CAPTURED) as ConsoleMethod[]) {
			const original = console[method].bind(console);
			console[method] = (...args: unknown[]) => {
				original(...args);
				setTimeout(() => this.push(CAPTURED[method], args.map(formatConsoleArgument).join(' ')), 0);
			};
		}
	}
}

export const logConsole = new LogConsole();

/** Whether a line passes the level and text filters. */
export function passesFilters(line: LogLine, level: LevelFilter, filter: string): boolean {
	if (level !== 'ALL' && line.level.toUpperCase() !== level) return false;
	const needle = filter.trim().toLowerCase();
	return needle === '' || `${line.target} ${line.message}`.toLowerCase().includes(needle);
}

/** The local time of day on a 24-hour clock. */
export function timeOfDay(at: number | string): string {
	return new Date(timeOf(at)).toLocaleTimeString([], { hour12: false });
}

/** A line as the console's Copy writes it. */
export function copyLine(line: LogLine): string {
	return `${timeOfDay(line.at)} ${line.level.toUpperCase().padEnd(5)} [${line.target}] ${line.message}`;
}

/** A message split into plain parts and the names of its "name=" words (shown in italics). */
export function messageParts(message: string): { text: string; key: boolean }[] {
	const parts: { text: string; key: boolean }[] = [];
	const pattern = /(^|\s)([A-Za-z_][A-Za-z0-9_.]*)=/g;
	let last = 0;
	for (let match = pattern.exec(message); match; match = pattern.exec(message)) {
		const start = match.index + match[1].length;
		if (start > last) parts.push({ text: message.slice(last, start), key: false });
		parts.push({ text: match[2], key: true });
		last = start + match[2].length;
	}
	if (last < message.length) parts.push({ text: message.slice(last), key: false });
	return parts;
}
