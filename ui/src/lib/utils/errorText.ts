// The one rule by which the front-end turns a failure into text: an error object's message, else the value's
// string form (native commands reject with plain texts, which pass through unchanged); and the facts a command's
// failure may carry beside its text, which callers read instead of the text.
import { CommandFailure, type CommandFacts } from '$lib/bridge/commandFailure';

export type { CommandFacts } from '$lib/bridge/commandFailure';

export function errorText(error: unknown): string {
	if (error instanceof Error) return error.message;
	if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
		return (error as { message: string }).message;
	}
	return String(error);
}

/** The facts beside a command's error text; none for a plain failure. */
export function errorFacts(error: unknown): CommandFacts {
	return error instanceof CommandFailure ? error.facts : {};
}
