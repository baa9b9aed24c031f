// Facts beside an error text reach callers as a CommandFailure whose message is the unchanged text; a failure
// without facts stays the plain text, as every command error was before.
import { describe, expect, it } from 'vitest';
import { errorFacts, errorText } from '$lib/utils/errorText';
import { CommandFailure, commandFailure } from './commandFailure';
import { shellTransport, type ShellRuntime } from './shellRuntime';

function runtimeRejectingWith(reason: unknown): ShellRuntime {
	return { invoke: () => Promise.reject(reason), listen: async () => 1, unlisten: () => {}, platform: 'linux' };
}

describe('command failures with facts', () => {
	const text = 'invalid graph: choose-file (node rec): directory does not exist';

	it.each([
		['an error text alone', text, undefined, text, {}],
		['facts beside the text', text, { chooseFileNodeId: 'rec' }, text, { chooseFileNodeId: 'rec' }],
		['a time-out', 'audio stream error: audio thread did not respond within 5s', { timedOut: true }, 'audio stream error: audio thread did not respond within 5s', { timedOut: true }],
		['facts that are not an object', text, 'rec', text, {}]
	])('%s', (_name, err, facts, shown, read) => {
		const failure = commandFailure(err, facts);
		expect(errorText(failure)).toBe(shown);
		expect(errorFacts(failure)).toEqual(read);
		if (Object.keys(read).length === 0) expect(failure).toBe(err);
	});

	it('come from the shell runtime as { message, facts } and pass plain texts through', async () => {
		const withFacts = shellTransport(runtimeRejectingWith({ message: text, facts: { chooseFileNodeId: 'rec' } }));
		const failure = await withFacts.invoke('start_pipeline').catch((error: unknown) => error);
		expect(failure).toBeInstanceOf(CommandFailure);
		expect(errorText(failure)).toBe(text);
		expect(errorFacts(failure).chooseFileNodeId).toBe('rec');

		const plain = shellTransport(runtimeRejectingWith('already running'));
		await expect(plain.invoke('start_pipeline')).rejects.toBe('already running');
	});
});
