// A failed update check in words a user understands. The failure's text comes from the native updater and its
// diagnosis (diagnose_update_error) repeats that text and adds developer forms ("debug: ReleaseNotFound",
// `Https { step: ..., error: "asio.netdb:1" ... }`): the pages lead with a sentence about what happened and show
// the updater's own lines below it, once each and without the developer forms. The whole text stays in the
// activity log and in "Copy error".

/** What went wrong, by the words of the updater's lines, first match wins. */
const CAUSES: [RegExp, string][] = [
	[/name look-up failed|host not found|name or service not known|temporary failure in name resolution/i, 'Qova Tessel could not reach the update service: this computer seems to be offline, or its network could not find the service.'],
	[/timed out/i, 'The update service did not answer in time. Check the network connection and try again.'],
	[/TLS handshake failed|certificate/i, 'Qova Tessel could not make a secure connection to the update service.'],
	[/connect failed|connection refused|network is unreachable/i, 'Qova Tessel could not connect to the update service. Check the network connection and try again.'],
	[/the feed answered/i, 'The update service answered with an error. Try again later.']
];

const FALLBACK = 'Qova Tessel could not check for updates.';

/** The sentence that leads a failed check's text. */
export function updateFailureSummary(message: string): string {
	for (const [pattern, words] of CAUSES) if (pattern.test(message)) return words;
	return FALLBACK;
}

/** The updater's own lines of a failure, each once, without its developer forms and cause numbers. */
export function updateFailureDetails(message: string): string {
	const seen = new Set<string>();
	const lines: string[] = [];
	for (const raw of message.split('\n')) {
		const line = raw.trim().replace(/^caused by \[\d+\]:\s*/, '');
		if (!line || /^debug:/.test(line) || seen.has(line)) continue;
		seen.add(line);
		lines.push(line);
	}
	return lines.join('\n');
}

/** The summary, a blank line, then the details (when there are any). */
export function updateFailureText(message: string): string {
	const details = updateFailureDetails(message);
	return details ? `${updateFailureSummary(message)}\n\n${details}` : updateFailureSummary(message);
}
