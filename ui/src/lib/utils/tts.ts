// The text-to-speech node's rules: language tags, the languages an event offers and its default, the option
// labels, the stream state's pill and diagnostics, and which message the panel shows. Pure; read by TtsNode.
import type { AuthStatus, TtsEvent, TtsLanguage, TtsStreamStatus } from '$lib/backend/types';

export type { TtsEvent, TtsLanguage, TtsStreamStatus } from '$lib/backend/types';

const unknownTags = new Set(['auto', 'auto-detect', 'unknown', 'und']);

/** A language code as a lower-case tag with "-" separators, or null when it is not a language tag. */
export function normalizeLanguageTag(value: unknown): string | null {
	if (typeof value !== 'string') return null;
	const tag = value.trim().replaceAll('_', '-').toLowerCase();
	if (tag.length < 2 || tag.length > 35 || unknownTags.has(tag)) return null;
	const [first, ...rest] = tag.split('-');
	if (!/^[a-z]{2,3}$/.test(first) || !rest.every((part) => /^[a-z0-9]{2,8}$/.test(part))) return null;
	return tag;
}

/** The event's languages with a tag, the first of each tag only, each with its tag. */
export function eventLanguages(events: readonly TtsEvent[], eventId: string | null): (TtsLanguage & { tag: string })[] {
	const event = events.find((e) => e.id === eventId);
	const seen = new Set<string>();
	const result: (TtsLanguage & { tag: string })[] = [];
	for (const language of event?.languages ?? []) {
		const tag = normalizeLanguageTag(language.code);
		if (tag === null || seen.has(tag)) continue;
		seen.add(tag);
		result.push({ ...language, tag });
	}
	return result;
}

export function defaultEventLanguage(events: readonly TtsEvent[], eventId: string | null): string | null {
	const event = events.find((e) => e.id === eventId);
	if (!event) return null;
	const tags = eventLanguages(events, eventId).map((l) => l.tag);
	const preferred = normalizeLanguageTag(event.defaultLanguage);
	if (preferred !== null && tags.includes(preferred)) return preferred;
	if (tags.includes('en')) return 'en';
	return tags[0] ?? null;
}

export function resolveEventLanguage(events: readonly TtsEvent[], eventId: string | null, language: unknown): string {
	const tag = normalizeLanguageTag(language);
	if (tag !== null && eventLanguages(events, eventId).some((l) => l.tag === tag)) return tag;
	return defaultEventLanguage(events, eventId) ?? 'en';
}

export const eventOptionLabel = (event: TtsEvent): string =>
	!event.isLive ? `${event.name} (offline)` : !event.ready ? `${event.name} (unavailable)` : event.name;

export const idleTtsStatus = (eventId: string, language: string): TtsStreamStatus => ({
	eventId,
	language,
	state: 'idle',
	provider: null,
	message: null,
	firstMediaToSourceDspMs: null,
	latestOutputJitterDepthMs: 0,
	latestOutputJitterTargetMs: 0,
	aggregateOutputUnderruns: 0
});

export function ttsStateLabel(state: string): string {
	return state === 'streaming' ? 'Streaming' : state === 'connecting' ? 'Connecting' : state === 'error' ? 'Error' : 'Idle';
}

/** The timing line, or null when the status has nothing to tell. */
export function ttsDiagnostics(status: TtsStreamStatus): string | null {
	const first = status.firstMediaToSourceDspMs;
	if (!(status.latestOutputJitterTargetMs > 0) && first === null && !(status.aggregateOutputUnderruns > 0)) return null;
	const line = `Latest tap jitter ${status.latestOutputJitterDepthMs}/${status.latestOutputJitterTargetMs} ms · ${status.aggregateOutputUnderruns} aggregate underruns`;
	return first === null ? line : `${line} · Source DSP ${first} ms`;
}

/** The sign-in hint of the account state: none when signed in. */
export function signInHint(status: Pick<AuthStatus, 'phase' | 'user'>): string | null {
	if (status.phase === 'signed_in' && status.user) return null;
	if (status.phase === 'authorizing') return 'Finish signing in in your browser.';
	return 'Sign in to start audio or connect to a live session.';
}

export type MessageTone = 'primary' | 'error' | 'warning' | 'muted';

/** The one message the panel shows, in order of precedence, or null. */
export function ttsMessage(input: {
	hint: string | null;
	loadError: string | null;
	eventId: string | null;
	loading: boolean;
	events: readonly TtsEvent[];
	status: TtsStreamStatus;
}): { text: string; tone: MessageTone } | null {
	if (input.hint) return { text: input.hint, tone: 'primary' };
	if (input.loadError) return { text: input.loadError, tone: 'error' };
	const event = input.events.find((e) => e.id === input.eventId);
	if (input.eventId && !input.loading && !event) return { text: 'The selected event is no longer available for this team.', tone: 'warning' };
	if (event && !event.ready) return { text: event.readinessMessage ?? 'TTS is not ready for this event.', tone: 'warning' };
	if (input.status.message) return { text: input.status.message, tone: input.status.state === 'error' ? 'error' : 'muted' };
	return null;
}
