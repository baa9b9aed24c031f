// The WebRTC collaborator panel on the in-page fake core, whose rooms answer with the real core's shapes: a
// host and a guest node of one page meet in a room (codes, passwords, refusals, names shown as text, peer handles
// and their cables, the 2 s statistics on the page clock, "Host left the room"), a room outlives its panel, and a
// stored dashboard-input node announces itself in the order the availability check allows.
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { fakeCalls, fitWholeGraph, openPage, screenshotPath, storedPipeline, usePageRun, type PageScript } from '../support/pages';

const run = usePageRun();

type Doc = { nodes: { id: string; data: Record<string, unknown> }[]; edges: { source: string; sourceHandle?: string; target: string }[] };

const webrtc = (id: string, x: number, y: number, data: Record<string, unknown> = {}) => ({
	id,
	kind: 'webRtcCollaborator',
	position: { x, y },
	data: { name: '', profile: 'collaborator', codec: 'opus', collaboratorCodec: 'opus', opusBitrate: 96000, opusApplication: 'voip', channels: 1, ...data }
});
const gain = (id: string, x: number, y: number) => ({ id, kind: 'gain', position: { x, y }, data: { gainDb: 0, bypassed: false } });
const file = (id: string, x: number, y: number) => ({ id, kind: 'audioFile', position: { x, y }, data: { filePath: null, loopEnabled: false, volume: 1, autoStart: true } });

async function openRoomPage(nodes: unknown[], script: PageScript = {}): Promise<Page> {
	const page = await openPage(run.browser, run.server.origin, '/pipelines/p', {
		stores: { 'pipelines.json': { 'pipeline:p': storedPipeline('p', 'Room', nodes) } },
		clock: true,
		...script
	});
	await page.getByRole('region', { name: 'Flow editor' }).waitFor();
	await fitWholeGraph(page);
	return page;
}

const node = (page: Page, id: string) => page.locator(`.svelte-flow__node[data-id="${id}"]`);
const handle = (page: Page, nodeId: string, type: string, id: string) =>
	page.locator(`.svelte-flow__handle.${type}[data-nodeid="${nodeId}"][data-handleid="${id}"]`);
const snapshot = (page: Page) =>
	page.evaluate(() => (window as unknown as { __tesselTest: { editor(o: string): unknown } }).__tesselTest.editor('getSnapshot')) as Promise<Doc>;
const nodeData = async (page: Page, id: string) => (await snapshot(page)).nodes.find((n) => n.id === id)!.data;
const sha256 = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');
const rooms = (page: Page, method: string, ...args: unknown[]) =>
	page.evaluate(
		([m, a]) => {
			const fake = (window as unknown as { __tesselFakeCore: { webrtc: Record<string, (...x: unknown[]) => unknown> } }).__tesselFakeCore;
			fake.webrtc[m as string](...(a as unknown[]));
		},
		[method, args] as const
	);

async function wire(page: Page, from: Locator, to: Locator) {
	const centre = async (locator: Locator) => {
		const box = (await locator.boundingBox())!;
		return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
	};
	const a = await centre(from);
	const b = await centre(to);
	await page.mouse.move(a.x, a.y);
	await page.mouse.down();
	await page.mouse.move(b.x, b.y, { steps: 12 });
	await page.mouse.move(b.x, b.y);
	await page.mouse.up();
}

async function setName(panel: Locator, name: string) {
	const field = panel.getByRole('textbox', { name: 'Name' });
	await field.fill(name);
	await field.press('Enter');
	await field.blur();
}

describe('WebRTC collaborator panel', () => {
	it('hosts a room a guest joins by its code, shows each side as the other one’s peer, and sends the guest home when the host leaves', async () => {
		const page = await openRoomPage([webrtc('host', 40, 40), webrtc('guest', 420, 40), gain('g1', 820, 40), gain('g2', 820, 300)]);
		await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
		const host = node(page, 'host');
		const guest = node(page, 'guest');
		const markup = '<b>Ann</b> & <img src=x onerror="window.__pwned=1">';
		await setName(host, markup);
		await setName(guest, 'Bob');
		await expect.poll(async () => (await nodeData(page, 'host')).name).toBe(markup);
		const identities = (await fakeCalls(page, 'webrtc_set_identity')).filter((c) => c.args.nodeId === 'host').map((c) => c.args);
		expect(identities.at(-1)).toEqual({ nodeId: 'host', name: markup, channels: 1, codec: 'opus', profile: 'collaborator', opusBitrate: 96000, opusApplication: 'voip' });

		// Host with a password.
		await host.getByPlaceholder('Password (optional)').fill('s3cret');
		await host.getByRole('button', { name: 'Create room' }).click();
		const codeText = host.getByTestId('webrtc-room-code');
		await codeText.waitFor();
		const code = (await codeText.textContent())!;
		expect(code).toMatch(/^[A-Z0-9]{6}$/);
		expect((await fakeCalls(page, 'webrtc_create_room'))[0].args).toEqual({ nodeId: 'host', opusBitrate: 96000, opusApplication: 'voip', profile: 'collaborator', passwordHash: sha256('s3cret') });
		await host.getByText('Waiting for peer…').waitFor();
		expect(await host.getByRole('combobox', { name: 'Profile' }).isDisabled()).toBe(true);

		// The code goes to the clipboard; the button says so for 1.5 s.
		await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
		await host.getByRole('button', { name: 'copy' }).click();
		await host.getByRole('button', { name: 'copied!' }).waitFor();
		expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(code);
		await page.clock.runFor(1400);
		expect(await host.getByRole('button', { name: 'copied!' }).count()).toBe(1);
		await page.clock.runFor(200);
		await host.getByRole('button', { name: 'copy' }).waitFor();

		// Five characters are not a code; a wrong password is refused by the room; the lower-case code joins.
		const joinField = guest.getByRole('textbox', { name: 'Room code' });
		const join = guest.getByRole('button', { name: 'Join' });
		await joinField.fill(code.slice(0, 5).toLowerCase());
		expect(await join.isDisabled()).toBe(true);
		await joinField.fill(code.toLowerCase());
		await guest.getByPlaceholder('Password', { exact: true }).fill('guess');
		await join.click();
		await expect.poll(() => guest.getByTestId('webrtc-error').textContent()).toBe('audio stream error: signaling: wrong password');
		expect(await join.isDisabled()).toBe(false);
		await guest.getByPlaceholder('Password', { exact: true }).fill('s3cret');
		await join.click();
		expect((await fakeCalls(page, 'webrtc_join_room')).map((c) => c.args)).toEqual([
			{ nodeId: 'guest', roomCode: code, opusBitrate: 96000, opusApplication: 'voip', passwordHash: sha256('guess') },
			{ nodeId: 'guest', roomCode: code, opusBitrate: 96000, opusApplication: 'voip', passwordHash: sha256('s3cret') }
		]);

		// Each side lists the other by the name it announced; the remote name stays text.
		await expect.poll(() => host.getByTestId('webrtc-peer-name').allTextContents()).toEqual(['Bob']);
		await expect.poll(() => guest.getByTestId('webrtc-peer-name').allTextContents()).toEqual([markup]);
		expect(await guest.locator('b, img').count()).toBe(0);
		expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
		await guest.getByRole('button', { name: 'Leave' }).waitFor();
		expect(await guest.getByTestId('webrtc-error').count()).toBe(0);
		const hostPeer = 'phost0000000000000000000';
		for (const id of ['mixed', `peer:${hostPeer}`, `peer:${hostPeer}:0`]) await handle(page, 'guest', 'source', id).waitFor();

		// The 2 s statistics: buffer depth, ping and smoothed loss per peer.
		const guestPeer = 'pguest000000000000000000';
		expect(await host.getByTestId('webrtc-delay').textContent()).toBe('--');
		await rooms(page, 'setStats', 'host', guestPeer, { pingMs: 42, packets: 990, lost: 10 });
		await rooms(page, 'setBufferMs', 'host', 42);
		await page.clock.runFor(2000);
		await expect.poll(() => host.getByTestId('webrtc-delay').textContent()).toBe('42ms');
		await expect.poll(() => host.getByTestId('webrtc-ping').textContent()).toBe('42ms');
		expect(await host.getByTestId('quality-bars').getAttribute('data-level')).toBe('3');
		await rooms(page, 'setStats', 'host', guestPeer, { pingMs: 250, packets: 1990, lost: 10 });
		await page.clock.runFor(2000);
		await expect.poll(() => host.getByTestId('quality-bars').getAttribute('data-level')).toBe('1');
		await page.clock.resume();

		// Cables from the host's first channel and from the mix.
		await wire(page, handle(page, 'guest', 'source', `peer:${hostPeer}:0`), handle(page, 'g1', 'target', 'ch1'));
		await wire(page, handle(page, 'guest', 'source', 'mixed'), handle(page, 'g2', 'target', 'ch1'));
		await expect.poll(async () => (await snapshot(page)).edges.map((e) => e.sourceHandle).sort()).toEqual(['mixed', `peer:${hostPeer}:0`]);
		await page.screenshot({ path: screenshotPath('panel-webrtc-room') });

		// The host destroys the room after confirming.
		await host.getByRole('button', { name: 'Destroy' }).click();
		const dialog = page.getByRole('dialog');
		await dialog.getByText('Destroy this room? All participants will be disconnected.').waitFor();
		await dialog.getByRole('button', { name: 'Destroy' }).click();
		await dialog.waitFor({ state: 'detached' });
		await host.getByRole('button', { name: 'Create room' }).waitFor();
		expect(await fakeCalls(page, 'webrtc_leave_room')).toEqual([{ command: 'webrtc_leave_room', args: { nodeId: 'host' } }]);
		expect(await host.getByPlaceholder('Password (optional)').inputValue()).toBe('');
		await expect.poll(() => guest.getByTestId('webrtc-error').textContent()).toBe('Host left the room');
		await guest.getByRole('button', { name: 'Join' }).waitFor();
		expect(await guest.getByTestId('webrtc-peer').count()).toBe(0);
		await expect.poll(async () => (await snapshot(page)).edges.map((e) => e.sourceHandle)).toEqual(['mixed']);
		await page.screenshot({ path: screenshotPath('panel-webrtc-host-left') });
		await page.context().close();
	});

	it('lists remote peers with their channels, mutes and drops them, and reports a room that is not there', async () => {
		const page = await openRoomPage([webrtc('host', 40, 40), webrtc('guest', 420, 40)]);
		const host = node(page, 'host');
		const guest = node(page, 'guest');
		await host.getByRole('button', { name: 'Create room' }).click();
		await host.getByTestId('webrtc-room-code').waitFor();
		expect((await fakeCalls(page, 'webrtc_create_room'))[0].args.passwordHash).toBe('');

		const quiet = 'k3x9w2m8q1z7v5b4n6c0d2f8';
		const trio = 'm1n2b3v4c5x6z7l8k9j0h1g2';
		await rooms(page, 'addPeer', 'host', quiet, '', 0);
		await rooms(page, 'addPeer', 'host', trio, 'Trio', 3);
		await expect.poll(() => host.getByTestId('webrtc-peer-name').allTextContents()).toEqual(['k3x9w2m8q1', 'Trio']);
		expect(await page.locator(`.svelte-flow__handle[data-nodeid="host"][data-handleid^="peer:${quiet}:"]`).count()).toBe(0);
		const trioRows = host.locator('.handle-row.channel');
		const rowTexts = async () => (await trioRows.allTextContents()).map((t) => t.trim());
		await expect.poll(rowTexts).toEqual(['ch1', 'ch2', 'ch3']);
		await page.evaluate(
			(peerId) => (window as unknown as { __tesselFakeCore: { emit(e: string, p: unknown): void } }).__tesselFakeCore.emit('audio://webrtc_meta', { nodeId: 'host', peerId, name: 'Quiet', channels: 2 }),
			quiet
		);
		await expect.poll(rowTexts).toEqual(['L', 'R', 'ch1', 'ch2', 'ch3']);
		for (const n of [0, 1]) await handle(page, 'host', 'source', `peer:${quiet}:${n}`).waitFor();
		// Another node's peers are not this node's.
		await page.evaluate(() =>
			(window as unknown as { __tesselFakeCore: { emit(e: string, p: unknown): void } }).__tesselFakeCore.emit('audio://webrtc_connected', { nodeId: 'elsewhere', peerId: 'zzzzzzzzzzzzzzzzzzzzzzzz' })
		);

		const quietRow = host.locator(`[data-peer="${quiet}"]`);
		await quietRow.getByRole('button', { name: 'ON', exact: true }).click();
		await quietRow.getByRole('button', { name: 'M', exact: true }).waitFor();
		expect((await fakeCalls(page, 'webrtc_set_peer_muted')).map((c) => c.args)).toEqual([{ nodeId: 'host', peerId: quiet, muted: true }]);
		await host.locator(`[data-peer="${trio}"]`).getByRole('button', { name: 'x', exact: true }).click();
		await expect.poll(() => host.getByTestId('webrtc-peer-name').allTextContents()).toEqual(['Quiet']);
		expect((await fakeCalls(page, 'webrtc_disconnect_peer')).map((c) => c.args)).toEqual([{ nodeId: 'host', peerId: trio }]);
		await rooms(page, 'dropPeer', 'host', quiet);
		await host.getByText('Waiting for peer…').waitFor();
		await host.getByTestId('webrtc-room-code').waitFor();

		// A code no one hosts.
		await guest.getByRole('textbox', { name: 'Room code' }).fill('zz99zz');
		await guest.getByRole('button', { name: 'Join' }).click();
		await expect.poll(() => guest.getByTestId('webrtc-error').textContent()).toBe('audio stream error: signaling: room not found');
		expect((await fakeCalls(page, 'webrtc_join_room'))[0].args.roomCode).toBe('ZZ99ZZ');
		await guest.getByRole('button', { name: 'Join' }).waitFor();
		await page.context().close();
	});

	it('cancels a join still connecting and shows a refused create without leaving idle', async () => {
		const page = await openRoomPage([webrtc('guest', 40, 40)], {
			handlers: { webrtc_join_room: '() => null', webrtc_create_room: "() => { throw 'audio stream error: no signalling service'; }" }
		});
		const guest = node(page, 'guest');
		await guest.getByRole('button', { name: 'Create room' }).click();
		await expect.poll(() => guest.getByTestId('webrtc-error').textContent()).toBe('audio stream error: no signalling service');
		expect(await guest.getByRole('button', { name: 'Create room' }).isDisabled()).toBe(false);

		await guest.getByRole('textbox', { name: 'Room code' }).fill('Q7K2ZP');
		await guest.getByRole('button', { name: 'Join' }).click();
		await guest.getByText('Connecting…').waitFor();
		expect(await guest.getByTestId('webrtc-error').count()).toBe(0);
		await handle(page, 'guest', 'source', 'mixed').waitFor();
		await guest.getByRole('button', { name: 'Cancel' }).click();
		await guest.getByRole('button', { name: 'Join' }).waitFor();
		expect(await guest.getByRole('textbox', { name: 'Room code' }).inputValue()).toBe('');
		expect(await fakeCalls(page, 'webrtc_leave_room')).toHaveLength(1);
		expect(await handle(page, 'guest', 'source', 'mixed').count()).toBe(0);
		await page.context().close();
	});

	it('shows a hosted room that lost the signalling service as reconnecting, with its code and guests kept', async () => {
		const page = await openRoomPage([webrtc('host', 40, 40)]);
		const host = node(page, 'host');
		await host.getByRole('button', { name: 'Create room' }).click();
		const code = (await host.getByTestId('webrtc-room-code').textContent())!;
		const peer = 'r0r0r0r0r0r0r0r0r0r0r0r0';
		await rooms(page, 'addPeer', 'host', peer, 'Ren', 1);
		await page.clock.runFor(2000);
		expect(await host.getByTestId('webrtc-reconnecting').count()).toBe(0);

		await rooms(page, 'setReconnecting', 'host', true);
		await page.clock.runFor(2000);
		await expect.poll(() => host.getByTestId('webrtc-reconnecting').textContent()).toBe('Reconnecting to the signalling service…');
		expect(await host.getByTestId('webrtc-room-code').textContent()).toBe(code);
		expect(await host.getByTestId('webrtc-peer-name').allTextContents()).toEqual(['Ren']);
		expect(await host.getByRole('button', { name: 'Destroy' }).count()).toBe(1);
		expect(await host.getByTestId('webrtc-error').count()).toBe(0);
		await page.screenshot({ path: screenshotPath('panel-webrtc-reconnecting') });

		await rooms(page, 'setReconnecting', 'host', false);
		await page.clock.runFor(2000);
		await expect.poll(() => host.getByTestId('webrtc-reconnecting').count()).toBe(0);
		await host.getByTestId('webrtc-room-code').waitFor();
		await page.context().close();
	});

	it('picks up the room the core still holds when the panel is shown again, with its peers and statistics', async () => {
		const page = await openRoomPage([webrtc('host', 40, 40)]);
		const host = node(page, 'host');
		await host.getByRole('button', { name: 'Create room' }).click();
		const code = (await host.getByTestId('webrtc-room-code').textContent())!;
		const peer = 'c0c0c0c0c0c0c0c0c0c0c0c0';
		await rooms(page, 'addPeer', 'host', peer, 'Cy', 2);
		await host.locator(`[data-peer="${peer}"]`).getByRole('button', { name: 'ON', exact: true }).click();
		await host.locator(`[data-peer="${peer}"]`).getByRole('button', { name: 'M', exact: true }).waitFor();

		await page.getByRole('link', { name: '← Back' }).click();
		await page.waitForURL(run.server.origin + '/');
		expect(await fakeCalls(page, 'webrtc_leave_room')).toHaveLength(0);
		await rooms(page, 'setStats', 'host', peer, { pingMs: 30, packets: 100, lost: 0 });
		await page.getByText('Room', { exact: true }).click();
		await page.getByRole('region', { name: 'Flow editor' }).waitFor();

		const shown = node(page, 'host');
		await expect.poll(() => shown.getByTestId('webrtc-room-code').textContent()).toBe(code);
		await expect.poll(() => shown.getByTestId('webrtc-peer-name').allTextContents()).toEqual(['Cy']);
		await shown.locator(`[data-peer="${peer}"]`).getByRole('button', { name: 'M', exact: true }).waitFor();
		await expect.poll(async () => (await shown.locator('.handle-row.channel').allTextContents()).map((t) => t.trim())).toEqual(['L', 'R']);
		const before = (await fakeCalls(page, 'webrtc_peer_stats')).length;
		await page.clock.runFor(2000);
		await expect.poll(async () => (await fakeCalls(page, 'webrtc_peer_stats')).length).toBeGreaterThan(before);
		await expect.poll(() => shown.getByTestId('webrtc-ping').textContent()).toBe('30ms');
		await page.screenshot({ path: screenshotPath('panel-webrtc-restored') });
		await page.context().close();
	});

	describe('a stored dashboard-input node', () => {
		const stored = webrtc('dash', 40, 40, { name: 'Stage', profile: 'dashboard-input', codec: 'pcm-i16', collaboratorCodec: 'pcm-f32', channels: 1 });
		const identities = async (page: Page) => (await fakeCalls(page, 'webrtc_set_identity')).map((c) => [c.args.profile, c.args.codec, c.args.channels]);

		it('announces itself as a collaborator first and as dashboard input once the check allows it, while its controls wait', async () => {
			const page = await openRoomPage([stored, file('src', -400, 40)], {
				handlers: { webrtc_remote_input_status: '() => new Promise((resolve) => (window.testState.release = () => resolve({ enabled: true, reason: null })))' }
			});
			const dash = node(page, 'dash');
			await dash.getByTestId('webrtc-availability').waitFor();
			expect(await dash.getByTestId('webrtc-availability').textContent()).toBe('Checking dashboard input availability…');
			expect(await dash.getByRole('combobox', { name: 'Profile' }).isDisabled()).toBe(true);
			expect(await dash.getByRole('button', { name: 'Create room' }).isDisabled()).toBe(true);
			expect(await dash.getByRole('button', { name: 'Join' }).isDisabled()).toBe(true);
			await expect.poll(() => identities(page)).toEqual([['collaborator', 'pcm-f32', 1]]);

			await page.evaluate(() => (window as unknown as { testState: { release(): void } }).testState.release());
			await dash.getByText('PCM i16 · 48 kHz').waitFor();
			await expect.poll(() => identities(page)).toEqual([
				['collaborator', 'pcm-f32', 1],
				['dashboard-input', 'pcm-i16', 1]
			]);
			expect(await dash.getByRole('button', { name: 'Join' }).count()).toBe(0);
			expect(await dash.getByTestId('webrtc-availability').count()).toBe(0);
			// Only ch1 can be wired.
			await wire(page, handle(page, 'src', 'source', 'ch1'), handle(page, 'dash', 'target', 'ch1'));
			await expect.poll(async () => (await snapshot(page)).edges.length).toBe(1);
			expect(await page.locator('.svelte-flow__handle.target[data-nodeid="dash"]').count()).toBe(1);
			await page.evaluate(() => {
				(window as unknown as { __tesselFakeCore: { webrtc: { remoteInput: object } } }).__tesselFakeCore.webrtc.remoteInput = { enabled: true, reason: null };
			});
			await dash.getByRole('button', { name: 'Create dashboard room' }).click();
			await dash.getByTestId('webrtc-room-code').waitFor();
			expect((await fakeCalls(page, 'webrtc_create_room'))[0].args.profile).toBe('dashboard-input');
			await page.screenshot({ path: screenshotPath('panel-webrtc-dashboard') });
			await page.context().close();
		});

		it.each([
			['disabled', '() => ({ enabled: false, reason: "Not enabled for this environment or account." })', 'Not enabled for this environment or account.'],
			['failed', '() => { throw "audio stream error: the remote input service did not answer"; }', 'audio stream error: the remote input service did not answer']
		])('turns back to a collaborator keeping its codec when dashboard input is %s', async (_case, status, message) => {
			const page = await openRoomPage([stored], { handlers: { webrtc_remote_input_status: status } });
			const dash = node(page, 'dash');
			await expect.poll(() => dash.getByTestId('webrtc-availability').textContent()).toBe(message);
			await expect.poll(() => nodeData(page, 'dash')).toMatchObject({ profile: 'collaborator', codec: 'pcm-f32', collaboratorCodec: 'pcm-f32', channels: 1 });
			expect(await dash.locator('option[value="dashboard-input"]').isDisabled()).toBe(true);
			expect(await dash.getByRole('combobox', { name: 'Profile' }).isDisabled()).toBe(false);
			await dash.getByRole('button', { name: 'Join' }).waitFor();
			expect((await identities(page)).at(-1)).toEqual(['collaborator', 'pcm-f32', 1]);
			await page.context().close();
		});
	});
});
