// The text-to-speech node's language tags, event languages and defaults, labels, diagnostics and messages.
import { describe, expect, it } from 'vitest';
import {
	defaultEventLanguage,
	eventLanguages,
	eventOptionLabel,
	idleTtsStatus,
	normalizeLanguageTag,
	resolveEventLanguage,
	signInHint,
	ttsDiagnostics,
	ttsMessage,
	ttsStateLabel,
	type TtsEvent
} from './tts';

const event = (id: string, codes: string[], extra: Partial<TtsEvent> = {}): TtsEvent => ({
	id,
	name: id.toUpperCase(),
	languages: codes.map((code) => ({ code, label: `L-${code}` })),
	provider: null,
	isLive: true,
	ready: true,
	readinessMessage: null,
	defaultLanguage: null,
	...extra
});

describe('language tags', () => {
	it.each([
		['en', 'en'],
		[' en_US ', 'en-us'],
		['es-419', 'es-419'],
		['zh-Hant-TW', 'zh-hant-tw'],
		['english', null],
		['e', null],
		['auto', null],
		['UND', null],
		['en-a', null],
		['en-abcdefghi', null],
		['e1', null],
		[42, null],
		[null, null],
		['x'.repeat(36), null]
	])('%j gives %j', (value, tag) => expect(normalizeLanguageTag(value)).toBe(tag));
});

describe('event languages', () => {
	const events = [
		event('a', ['en-US', 'en_us', 'auto']),
		event('b', ['fr', 'en', 'de'], { defaultLanguage: 'it' }),
		event('c', ['fr', 'de'], { defaultLanguage: 'xx' }),
		event('d', ['de', 'fr'], { defaultLanguage: 'FR' }),
		event('e', [])
	];

	it('keeps the first of each tag, with the code unchanged', () => {
		expect(eventLanguages(events, 'a')).toEqual([{ code: 'en-US', label: 'L-en-US', tag: 'en-us' }]);
		expect(eventLanguages(events, 'missing')).toEqual([]);
	});

	it.each([
		['b', 'en'],
		['c', 'fr'],
		['d', 'fr'],
		['e', null],
		['missing', null]
	])('event %s defaults to %s', (id, tag) => expect(defaultEventLanguage(events, id)).toBe(tag));

	it.each([
		['b', 'DE', 'de'],
		['b', 'it', 'en'],
		['c', null, 'fr'],
		['e', 'fr', 'en'],
		['missing', 'de', 'en']
	])('event %s with %s resolves to %s', (id, language, tag) => expect(resolveEventLanguage(events, id, language)).toBe(tag));

	it.each([
		[{ isLive: false, ready: false }, 'X (offline)'],
		[{ isLive: true, ready: false }, 'X (unavailable)'],
		[{ isLive: true, ready: true }, 'X']
	])('%j is labelled %s', (flags, label) => expect(eventOptionLabel({ ...event('x', []), ...flags })).toBe(label));
});

describe('stream status and messages', () => {
	it.each([
		['streaming', 'Streaming'],
		['connecting', 'Connecting'],
		['error', 'Error'],
		['idle', 'Idle'],
		['other', 'Idle']
	])('%s reads %s', (state, label) => expect(ttsStateLabel(state)).toBe(label));

	it('tells the timing only when there is some', () => {
		expect(ttsDiagnostics(idleTtsStatus('e', 'en'))).toBeNull();
		expect(ttsDiagnostics({ ...idleTtsStatus('e', 'en'), latestOutputJitterDepthMs: 40, latestOutputJitterTargetMs: 60, aggregateOutputUnderruns: 2 })).toBe(
			'Latest tap jitter 40/60 ms · 2 aggregate underruns'
		);
		expect(ttsDiagnostics({ ...idleTtsStatus('e', 'en'), firstMediaToSourceDspMs: 12 })).toBe('Latest tap jitter 0/0 ms · 0 aggregate underruns · Source DSP 12 ms');
	});

	it.each([
		[{ phase: 'signed_out', user: null }, 'Sign in to start audio or connect to a live session.'],
		[{ phase: 'authorizing', user: null }, 'Finish signing in in your browser.'],
		[{ phase: 'signed_in', user: { id: 'u' } }, null]
	] as const)('sign-in hint of %j', (status, hint) => expect(signInHint(status as never)).toBe(hint));

	it('shows one message, the first that applies', () => {
		const events = [event('ok', ['en']), event('wait', ['en'], { ready: false, readinessMessage: 'Starts at noon' }), event('bare', ['en'], { ready: false })];
		const status = { ...idleTtsStatus('ok', 'en'), message: 'stream lost', state: 'error' };
		const base = { hint: null, loadError: null, eventId: 'ok', loading: false, events, status };
		expect(ttsMessage({ ...base, hint: 'Sign in', loadError: 'boom' })).toEqual({ text: 'Sign in', tone: 'primary' });
		expect(ttsMessage({ ...base, loadError: 'boom', eventId: 'gone' })).toEqual({ text: 'boom', tone: 'error' });
		expect(ttsMessage({ ...base, eventId: 'gone' })).toEqual({ text: 'The selected event is no longer available for this team.', tone: 'warning' });
		expect(ttsMessage({ ...base, eventId: 'gone', loading: true })).toEqual({ text: 'stream lost', tone: 'error' });
		expect(ttsMessage({ ...base, eventId: 'wait' })).toEqual({ text: 'Starts at noon', tone: 'warning' });
		expect(ttsMessage({ ...base, eventId: 'bare' })).toEqual({ text: 'TTS is not ready for this event.', tone: 'warning' });
		expect(ttsMessage(base)).toEqual({ text: 'stream lost', tone: 'error' });
		expect(ttsMessage({ ...base, status: { ...status, state: 'connecting' } })).toEqual({ text: 'stream lost', tone: 'muted' });
		expect(ttsMessage({ ...base, status: idleTtsStatus('ok', 'en') })).toBeNull();
	});
});
