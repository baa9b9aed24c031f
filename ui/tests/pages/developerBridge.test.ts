// The developer WebSocket bridge transport, against a scripted bridge server on 127.0.0.1: the page learns the
// bridge from its URL, sends {id, cmd, args} frames with its own Origin, takes {id, ok} and {id, err} answers,
// hands {event, payload} frames to its subscribers, and serves shell facilities (store files) in the page.
import type { IncomingMessage } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { WebSocketServer, type WebSocket } from 'ws';
import { launchBrowser } from '../support/browser';
import { serveBuild, type StaticServer } from '../support/staticServer';

let server: StaticServer;
let browser: Browser;
let bridge: WebSocketServer;
const received: { cmd: string; args: Record<string, unknown> }[] = [];
const origins: (string | undefined)[] = [];
let client: WebSocket | null = null;

const signedIn = {
	phase: 'signed_in',
	user: { id: 'u1', name: 'Bridge User' },
	organization: { id: 'org1', name: 'Bridge Org' },
	teams: [{ id: 't1', name: 'Bridge Team' }],
	selectedTeamId: 't1'
};

const replies: Record<string, { ok?: unknown; err?: string }> = {
	auth_status: { ok: signedIn },
	active_pipeline_id: { ok: null },
	list_input_devices: { err: 'device listing failed' },
	list_output_devices: { ok: [] }
};

beforeAll(async () => {
	server = await serveBuild();
	browser = await launchBrowser();
	bridge = new WebSocketServer({
		host: '127.0.0.1',
		port: 0,
		verifyClient: ({ req }: { req: IncomingMessage }) => new URL(req.url ?? '', 'http://x').searchParams.get('token') === 'secret'
	});
	bridge.on('connection', (socket, request) => {
		client = socket;
		origins.push(request.headers.origin);
		socket.on('message', (data) => {
			const { id, cmd, args } = JSON.parse(String(data));
			received.push({ cmd, args });
			const reply = replies[cmd] ?? { err: `Command ${cmd} not found` };
			socket.send(JSON.stringify({ id, ...reply }));
		});
	});
	await new Promise((done) => bridge.once('listening', done));
});
afterAll(async () => {
	await browser?.close();
	await server?.close();
	await new Promise((done) => bridge?.close(done));
});

describe('developer bridge', () => {
	it('carries commands, answers, errors and events, and keeps facility calls in the page', async () => {
		const port = (bridge.address() as { port: number }).port;
		const url = `ws://127.0.0.1:${port}/?token=secret`;
		const context = await browser.newContext();
		const page = await context.newPage();
		await page.goto(`${server.origin}/?bridge=${encodeURIComponent(url)}`);
		const chooser = page.getByRole('combobox');
		await page.getByText('Bridge Org').first().waitFor();
		await page.waitForFunction(() => !(document.querySelector('select') as HTMLSelectElement).disabled);
		expect(origins).toEqual([server.origin]);
		const commands = received.map((r) => r.cmd);
		expect(commands).toEqual(expect.arrayContaining(['auth_status', 'active_pipeline_id', 'list_input_devices', 'list_output_devices']));
		expect(commands.some((cmd) => cmd.startsWith('plugin:'))).toBe(false);

		client!.send(JSON.stringify({ event: 'audio://state', payload: { kind: 'started', pipelineId: 'p1' } }));
		await page.waitForFunction(() => (document.querySelector('select') as HTMLSelectElement).disabled);
		expect(await chooser.getAttribute('title')).toBe('Stop the active pipeline before changing teams');

		// Store files live in the page: the scope load wrote the last scope there, not to the core.
		const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('tessel-store:pipelines.json') ?? '{}'));
		expect(saved.lastPipelineScope).toEqual({ organizationId: 'org1', teamId: 't1' });
		await page.screenshot({ path: 'test-results/bridge-signed-in.png' });
		await context.close();
	});

	it('refuses a bridge address that is not on this machine', async () => {
		const context = await browser.newContext();
		const page = await context.newPage();
		const errors: string[] = [];
		page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
		const before = received.length;
		await page.goto(`${server.origin}/?bridge=${encodeURIComponent('ws://192.0.2.1:9/?token=x')}`);
		// The page still renders, signed out, and says why it has no core.
		await page.getByRole('navigation', { name: 'Tessel navigation' }).waitFor();
		await page.getByText('Connect your Qova account').waitFor();
		expect(errors.join('\n')).toContain('The developer bridge must be a ws:// address on this machine, not ws://192.0.2.1:9');
		expect(received.length).toBe(before);
		await context.close();
	});
});
