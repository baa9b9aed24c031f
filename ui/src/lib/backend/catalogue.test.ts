// The front-end against the core's own catalogues (tessel-cmd --catalogue; CTest passes its path in TESSEL_CMD):
// the facade invokes exactly the catalogue's commands, each with the catalogue's argument keys in decoding order,
// and subscribes to exactly the catalogue's events; the fake core answers only catalogue commands.
import { execFileSync } from 'node:child_process';
import { afterEach, describe, expect, it } from 'vitest';
import { useTransport, type Transport } from '$lib/bridge';
import { fakeCoreCommands } from '$lib/bridge/fakeCore';
import { authBackend } from './authBackend';
import { backend } from './backend';

interface Catalogue {
	commands: { name: string; args: { key: string }[] }[];
	events: { name: string; payload: 'object' | 'text'; keys: string[] }[];
}

const tool = process.env.TESSEL_CMD;
const catalogue: Catalogue | null = tool ? JSON.parse(execFileSync(tool, ['--catalogue'], { encoding: 'utf8' })) : null;

type Method = (...args: unknown[]) => Promise<unknown>;

/** Every call and subscription the facade makes when each of its methods is called once. */
async function facadeTraffic() {
	const commands = new Map<string, string[]>();
	const events = new Set<string>();
	const transport: Transport = {
		kind: 'fake',
		invoke: async (command, args) => {
			commands.set(command, Object.keys(args ?? {}));
			return null;
		},
		listen: async (event) => {
			events.add(event);
			return () => {};
		},
		platform: () => 'linux'
	};
	useTransport(transport);
	for (const facade of [backend, authBackend] as Record<string, Method>[]) {
		for (const [name, method] of Object.entries(facade)) {
			if (/^on[A-Z]/.test(name)) await method(() => {});
			else await method(...Array.from({ length: method.length }, () => 'x'));
		}
	}
	return { commands, events };
}

afterEach(() => useTransport(null));

describe.skipIf(!catalogue)('the facade against the core catalogue', () => {
	it('invokes every catalogue command, with its argument keys in decoding order, and nothing else', async () => {
		const { commands } = await facadeTraffic();
		const expected = new Map(catalogue!.commands.map((command) => [command.name, command.args.map((arg) => arg.key)]));
		expect([...commands.keys()].sort()).toEqual([...expected.keys()].sort());
		for (const [name, keys] of commands) expect(keys, name).toEqual(expected.get(name));
	});

	it('subscribes to every catalogue event and nothing else', async () => {
		const { events } = await facadeTraffic();
		expect([...events].sort()).toEqual(catalogue!.events.map((event) => event.name).sort());
	});

	it('lets the fake core answer only catalogue commands', () => {
		// A command the fake answers but the core does not know would hide a renamed command from the page tests.
		const names = new Set(catalogue!.commands.map((command) => command.name));
		expect(fakeCoreCommands.filter((name) => !names.has(name))).toEqual([]);
	});
});
