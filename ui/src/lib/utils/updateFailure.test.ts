import { describe, expect, it } from 'vitest';
import { updateFailureDetails, updateFailureSummary, updateFailureText } from './updateFailure';

const RELEASE = 'Could not fetch a valid release JSON from the remote';
const feed = 'https://updates.example/v1/feed/tessel/latest.json';
const withDiagnosis = (cause: string, debug: string) => `${RELEASE}\n\n${RELEASE}\ndebug: ReleaseNotFound\ncaused by [0]: ${cause}\n  debug: ${debug}`;

describe('a failed update check in words', () => {
	it.each([
		['no network', withDiagnosis(`name look-up failed for ${feed}: Host not found (non-authoritative), try again later`, 'Https { step: "name look-up", error: "asio.netdb:1", timed_out: false }'), 'this computer seems to be offline'],
		['no answer', withDiagnosis(`connect failed for ${feed}: timed out`, 'Https { step: "connect", error: "system:110", timed_out: true }'), 'did not answer in time'],
		['refused', withDiagnosis(`connect failed for ${feed}: Connection refused`, 'Https { step: "connect", error: "system:111", timed_out: false }'), 'could not connect'],
		['bad certificate', withDiagnosis(`TLS handshake failed for ${feed}: certificate verify failed`, 'Https { step: "TLS handshake" }'), 'secure connection'],
		['server error', withDiagnosis('the feed answered 503 Service Unavailable', 'Status(503)'), 'answered with an error'],
		['anything else', 'feed unreachable', 'could not check for updates']
	])('%s: leads with what happened', (_, message, words) => {
		expect(updateFailureSummary(message)).toContain(words);
	});

	it('keeps the updater\'s own lines once each, without their developer forms', () => {
		const message = withDiagnosis(`name look-up failed for ${feed}: Host not found`, 'Https { step: "name look-up", error: "asio.netdb:1", timed_out: false }');
		expect(updateFailureDetails(message)).toBe(`${RELEASE}\nname look-up failed for ${feed}: Host not found`);
		const text = updateFailureText(message);
		expect(text.split('\n\n')[0]).toBe(updateFailureSummary(message));
		expect(text).not.toMatch(/debug:|Https \{|asio|caused by/);
		expect(text.split(RELEASE)).toHaveLength(2);
	});

	it('is the summary alone when nothing of the updater is left', () => {
		expect(updateFailureText('debug: ReleaseNotFound')).toBe('Qova Tessel could not check for updates.');
	});
});
