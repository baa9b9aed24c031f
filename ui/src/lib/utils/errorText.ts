// The one rule by which the front-end turns a failure into text: an error object's message, else the value's
// string form (native commands reject with plain texts, which pass through unchanged).

export function errorText(error: unknown): string {
	if (error instanceof Error) return error.message;
	if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
		return (error as { message: string }).message;
	}
	return String(error);
}
