// How past moments are written on the pages.
import { describe, expect, it } from 'vitest';
import { relativeTime } from './relativeTime';

describe('relativeTime', () => {
	const now = new Date(2026, 2, 5, 14, 7, 30).getTime();
	it.each([
		[now + 5000, '0s ago'],
		[now - 59_999, '59s ago'],
		[now - 60_000, '1m ago'],
		[now - 3_599_000, '59m ago'],
		[now - 3_600_000, '1h ago'],
		[now - 86_399_000, '23h ago'],
		[new Date(2026, 0, 9, 7, 5).getTime(), '1/9 07:05']
	])('%i', (at, text) => {
		expect(relativeTime(at, now)).toBe(text);
	});
});
