// Two applications in one WebRTC room, each in its real window on an X server and a private PulseAudio server of
// its own (each with a steady tone, 440 Hz on A and 660 Hz on B), with the test signalling service between them
// (both run the room test build of the program, TESSEL_ROOM_TEST_APP, which the service's address reaches);
// CTest runs the file inside a network namespace of its own (tests/support/in-netns), whose private address the
// service listens on and the peers' candidates carry. On each side a person places a WebRTC collaborator node from
// the palette, wires the tone into it, names it and starts the pipeline; A creates a room with a password and reads
// its code off the panel, B types the code and password and joins; each lists the other by the name it announced;
// each wires the other's channel into a level meter that hears nothing else, and the meters rise and hold the tone
// on both sides; B mutes the host, its meter falls silent, and turns it on again; A destroys the room after
// confirming, and B shows "Host left the room" with the cable from the host's handle gone. Screenshots of both
// screens go to TESSEL_SCREENSHOT_DIR.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { app, canvasAtRest, dragAndDrop, grab, openPipeline, pointerDrag, press, pressRun, shot, startAppRun, startedSession, stopAppRun, textOf, xdotool, type AppRun } from '../support/appWindow';
import { SINK, TONE } from '../support/pulseServer';
import { service, startSignalingService, type SignalingService } from '../support/signalingService';
import { centre, waitFor, type Session } from '../support/webDriver';
import { startXServer, type XServer } from '../support/xServer';

const address = process.env.TESSEL_NETNS_ADDRESS;
/** The test build of the program whose rooms go to the test signalling service (the shipped one knows only its own). */
const roomApp = process.env.TESSEL_ROOM_TEST_APP;

interface Side {
	label: 'a' | 'b';
	name: string;
	screen: XServer;
	run: AppRun;
	session: Session;
	/** The id of the WebRTC node placed on the canvas. */
	node: string;
}

let signaling: SignalingService | undefined;
const sides: Partial<Side>[] = [];

type StoredNode = { id: string; kind: string; position: { x: number; y: number }; data: Record<string, unknown> };
type StoredEdge = { id: string; source: string; sourceHandle: string; target: string; targetHandle: string };

// The tone on the microphone, and a level meter in front of the speaker with nothing wired into it yet: what it
// hears later can only come from the other side of the room.
const pipeline = {
	id: 'room',
	name: 'Room',
	nodes: [
		{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: TONE } },
		{ id: 'meter', kind: 'levelMeter', position: { x: 580, y: 120 }, data: {} },
		{ id: 'out', kind: 'speaker', position: { x: 0, y: 400 }, data: { deviceId: SINK } }
	] satisfies StoredNode[],
	edges: [{ id: 'meter-out', source: 'meter', sourceHandle: 'ch1', target: 'out', targetHandle: 'ch1' }] satisfies StoredEdge[],
	createdAt: 1,
	updatedAt: 1,
	version: 1
};

beforeAll(async () => {
	if (!app || !roomApp || !address || !service) return;
	signaling = await startSignalingService(address);
	for (const [label, name, frequency] of [['a', 'Studio A', 440], ['b', 'Studio B', 660]] as const) {
		const side: Partial<Side> = { label, name };
		sides.push(side);
		side.screen = await startXServer();
		side.run = await startAppRun({
			tone: frequency,
			display: side.screen.display,
			stores: { 'pipelines.json': { 'pipeline:room': pipeline } },
			env: { TESSEL_TEST_SIGNALING_URL: signaling.url, TESSEL_TEST_SIGNALING_CA: signaling.ca }
		});
		side.session = await startedSession(side.run.driver, roomApp);
	}
}, 180_000);

afterAll(async () => {
	for (const side of sides) {
		await side.session?.closeWindow().catch(() => {});
		await side.session?.end().catch(() => {});
		await stopAppRun(side.run, `application-room-${side.label}.log`);
		await side.screen?.stop();
	}
	await signaling?.stop();
});

const node = (id: string) => `.svelte-flow__node[data-id="${id}"]`;
const handle = async (side: Side, id: string, type: 'source' | 'target', handleId: string) =>
	centre(await side.session.waitBox(`.svelte-flow__handle.${type}[data-nodeid="${id}"][data-handleid="${handleId}"]`));
const panel = (side: Side, css = '') => `${node(side.node)} ${css}`.trim();
const text = (side: Side, css: string) => textOf(side.session, css);

/** Types into the field matching `css` as a person does: a click, everything selected, the text, then `end`. */
async function typeInto(side: Side, css: string, typed: string, end = 'Tab'): Promise<void> {
	await press(side.session, css);
	xdotool(['key', 'ctrl+a'], side.session.display);
	xdotool(['type', '--delay', '30', typed], side.session.display);
	const value = () => side.session.execute<string>(`return document.querySelector(arguments[0]).value;`, css);
	await waitFor(async () => (await value()) === typed, `the field ${css} to hold "${typed}"`, 5000).catch(async (error) => {
		throw new Error(`${error.message}; it holds "${await value()}"`);
	});
	if (end) xdotool(['key', end], side.session.display);
}

function storedEdges(side: Side): StoredEdge[] {
	const file = join(side.run.storeDir, 'pipelines.json');
	if (!existsSync(file)) return [];
	const record = (JSON.parse(readFileSync(file, 'utf8')) as Record<string, { edges: StoredEdge[] }>)['pipeline:room'];
	return record?.edges ?? [];
}

/** The level meter's current read-out in dB (-Infinity while it has no signal). */
const level = async (side: Side) =>
	Number((await text(side, `${node('meter')} [data-testid="level-current"] .readout`))?.replace('\u2212\u221e', '-Infinity').replace('\u2212', '-'));

/** The engine's ping of a peer in milliseconds, asked through the page's shell runtime; null when it has none. */
const enginePing = (side: Side, peerId: string) =>
	side.session.execute<number | null>(
		`return window.__TESSEL_SHELL__.invoke('webrtc_peer_pings', { nodeId: arguments[0] }).then((pings) => pings?.[arguments[1]] ?? null);`,
		side.node,
		peerId
	);

/** The peer ids the side's panel lists, in its order. */
const listedPeers = (side: Side) =>
	side.session.execute<string[]>(`return [...document.querySelectorAll(arguments[0])].map((row) => row.dataset.peer);`, panel(side, '[data-testid="webrtc-peer"]'));
const peerNames = (side: Side) =>
	side.session.execute<string[]>(`return [...document.querySelectorAll(arguments[0])].map((el) => el.textContent.trim());`, panel(side, '[data-testid="webrtc-peer-name"]'));

/** Opens the stored pipeline, drops a WebRTC node from the palette, feeds it the tone, names it and starts. */
async function placeCollaborator(side: Side): Promise<void> {
	const { session } = side;
	await openPipeline(session, 'room');
	const area = await session.waitBox('[aria-label="Flow editor"]');
	const ids = () => session.execute<string[]>(`return [...document.querySelectorAll('.svelte-flow__node')].map((n) => n.dataset.id);`);
	const before = await ids();
	const entry = await session.waitBox('.entry[data-kind="webRtcCollaborator"]');
	// The canvas opens centred under the palette too: zoomed out a step and panned left until the microphone
	// stands at its left edge, it shows the WebRTC node's place and the meter beside the palette.
	const fitted = await session.waitBox(node('mic'));
	await press(session, '.svelte-flow__controls-zoomout');
	await waitFor(async () => ((await session.box(node('mic')))?.width ?? fitted.width) < fitted.width - 10, 'the canvas to zoom out');
	const placed = await session.waitBox(node('mic'));
	const bottom = { x: Math.round(area.x + area.width / 2), y: Math.round(area.y + area.height - 30) };
	pointerDrag(session, bottom, { x: Math.round(bottom.x - (placed.x - area.x - 20)), y: bottom.y });
	const mic = await waitFor(async () => {
		const now = await session.box(node('mic'));
		return now && Math.abs(now.x - (area.x + 20)) < 5 ? now : null;
	}, 'the canvas to pan');
	// Dropped to the right of the microphone, between it and the meter.
	await dragAndDrop(session, centre(entry), { x: Math.round(mic.x + mic.width + 20), y: Math.round(mic.y) });
	await waitFor(async () => (await ids()).length === before.length + 1, 'the WebRTC node dropped on the canvas');
	side.node = (await ids()).find((id) => !before.includes(id))!;
	await canvasAtRest(session);
	expect(await text(side, panel(side, '.title .label'))).toBe('WebRTC');

	pointerDrag(session, await handle(side, 'mic', 'source', 'ch1'), await handle(side, side.node, 'target', 'ch1'));
	await waitFor(async () => storedEdges(side).some((e) => e.source === 'mic' && e.target === side.node), 'the cable from the tone into the WebRTC node, saved');
	await typeInto(side, panel(side, 'input[aria-label="Name"]'), side.name);
	await pressRun(session, 'Start');
	await shot(session, `room-${side.label}-01-placed`);
}

/** Drags a cable from the other side's first channel on this side's node into the level meter. */
async function wirePeerToMeter(side: Side, peerId: string): Promise<void> {
	pointerDrag(side.session, await handle(side, side.node, 'source', `peer:${peerId}:0`), await handle(side, 'meter', 'target', 'ch1'));
	await waitFor(async () => storedEdges(side).some((e) => e.sourceHandle === `peer:${peerId}:0` && e.target === 'meter'), 'the cable from the peer into the meter, saved');
}

describe.skipIf(!app || !roomApp || !address || !service)('two applications in one WebRTC room', () => {
	it('hosts a room that the other joins by code and password, carries audio both ways, and tells the guest when the host leaves', async () => {
		const [a, b] = sides as Side[];
		onTestFailed(() => {
			for (const side of sides) if (side.screen) grab(`room-${side.label}-failed`, side.screen.display);
		});
		await placeCollaborator(a);
		await placeCollaborator(b);

		// A creates a room with a password and reads its code off the panel.
		await typeInto(a, panel(a, 'input[aria-label="Password (optional)"]'), 'open sesame', '');
		await press(a.session, panel(a, 'button'), 'Create room');
		const code = await waitFor(async () => {
			const shown = await text(a, panel(a, '[data-testid="webrtc-room-code"]'));
			return shown && /^[A-Z0-9]{6}$/.test(shown) ? shown : null;
		}, 'the room code on the host panel');
		await a.session.waitBox(panel(a, 'p'), 'Waiting for peer…');
		await shot(a.session, 'room-a-02-hosting');

		// B types the code as read, in lower case, and the password, and joins.
		await typeInto(b, panel(b, 'input[aria-label="Room code"]'), code.toLowerCase(), '');
		await typeInto(b, panel(b, 'input[aria-label="Password"]'), 'open sesame', '');
		await press(b.session, panel(b, 'button'), 'Join');
		await shot(b.session, 'room-b-02-joining');

		// Each lists the other under the name it announced, with its channel as a handle.
		await waitFor(async () => (await peerNames(a)).join() === b.name, `the host to list "${b.name}"`, 60_000);
		await waitFor(async () => (await peerNames(b)).join() === a.name, `the guest to list "${a.name}"`, 60_000);
		const [guestId] = await listedPeers(a);
		const [hostId] = await listedPeers(b);
		expect(guestId).toMatch(/^[a-z][a-z0-9]{23}$/);
		expect(hostId).toMatch(/^[a-z][a-z0-9]{23}$/);
		await b.session.waitBox(panel(b, 'button'), 'Leave');
		expect(await text(b, panel(b, '[data-testid="webrtc-error"]'))).toBeNull();

		// Each wires the other's channel into its meter; the tone arrives on both sides.
		await wirePeerToMeter(a, guestId);
		await wirePeerToMeter(b, hostId);
		await waitFor(async () => (await level(a)) > -30, 'the guest\u2019s tone on the host\u2019s meter', 30_000);
		await waitFor(async () => (await level(b)) > -30, 'the host\u2019s tone on the guest\u2019s meter', 30_000);
		// And it keeps arriving: the meters hold the tone's peak (-6 dB) over three seconds, a short stall of a
		// loaded machine aside.
		for (const side of [a, b]) {
			const readings: number[] = [];
			for (let i = 0; i < 12; i++) {
				readings.push(await level(side));
				await new Promise((next) => setTimeout(next, 250));
			}
			process.stderr.write(`real window: the ${side.label} side's meter over 3 s: ${readings.join(' ')}\n`);
			expect(readings.filter((reading) => reading > -20).length, `the ${side.label} side's meter: ${readings.join(' ')}`).toBeGreaterThanOrEqual(10);
		}
		// B mutes the host: a muted peer is neither played nor sent to, so both meters fall silent, and the tone
		// comes back on both when B turns the host on again (the host's receiver starts its stream afresh after the
		// gap, which takes it a moment longer than the guest).
		await press(b.session, panel(b, `[data-peer="${hostId}"] button[title="Mute"]`));
		await b.session.waitBox(panel(b, `[data-peer="${hostId}"] button`), 'M');
		await waitFor(async () => (await level(b)) < -50, 'the muted host to fall silent on the guest\u2019s meter');
		await waitFor(async () => (await level(a)) < -50, 'the muting guest to fall silent on the host\u2019s meter');
		await shot(b.session, 'room-b-04-host-muted');
		await press(b.session, panel(b, `[data-peer="${hostId}"] button[title="Unmute"]`));
		await b.session.waitBox(panel(b, `[data-peer="${hostId}"] button`), 'ON');
		const unmuted = Date.now();
		await waitFor(async () => (await level(b)) > -20, 'the host\u2019s tone back on the guest\u2019s meter');
		await waitFor(async () => (await level(a)) > -20, 'the guest\u2019s tone back on the host\u2019s meter');
		process.stderr.write(`real window: both tones back ${Date.now() - unmuted} ms after the unmute\n`);

		// The 2 s statistics show a delay and the peer's ping: "<n>ms", or "--" while the engine's is 0, which a round
		// trip under a millisecond is too (both applications run on one host here).
		for (const side of [a, b]) {
			let seen = '';
			await waitFor(async () => {
				seen = (await text(side, panel(side, '[data-testid="webrtc-ping"]'))) ?? '';
				if (/^\d+ms$/.test(seen)) return true;
				return seen === '--' && (await enginePing(side, side === a ? guestId : hostId)) === 0 && (await text(side, panel(side, '[data-testid="webrtc-ping"]'))) === '--';
			}, `the ${side.label} side's ping`).catch((error: Error) => {
				throw new Error(`${error.message}; it reads "${seen}"`);
			});
			process.stderr.write(`real window: the ${side.label} side's ping reads ${seen}\n`);
			expect(await text(side, panel(side, '[data-testid="webrtc-delay"]'))).toMatch(/^(\d+ms|--)$/);
		}
		await shot(a.session, 'room-a-03-peer-heard');
		await shot(b.session, 'room-b-03-peer-heard');

		// A destroys the room, once it has confirmed.
		await press(a.session, panel(a, 'button'), 'Destroy');
		await a.session.waitBox('[role="dialog"] p', 'Destroy this room? All participants will be disconnected.');
		await shot(a.session, 'room-a-04-destroy-asked');
		await press(a.session, '[role="dialog"] button', 'Destroy');
		await a.session.waitBox(panel(a, 'button'), 'Create room');
		expect(await listedPeers(a)).toEqual([]);

		// B is sent home: "Host left the room", the join controls again, the host's cable gone.
		await waitFor(async () => (await text(b, panel(b, '[data-testid="webrtc-error"]'))) === 'Host left the room', 'the guest to show "Host left the room"', 30_000);
		await b.session.waitBox(panel(b, 'button'), 'Join');
		expect(await listedPeers(b)).toEqual([]);
		await waitFor(async () => !storedEdges(b).some((e) => e.sourceHandle?.startsWith('peer:')), 'the cable from the host\u2019s handle to be deleted');
		await waitFor(async () => !storedEdges(a).some((e) => e.sourceHandle?.startsWith('peer:')), 'the cable from the guest\u2019s handle to be deleted');
		await shot(a.session, 'room-a-05-destroyed');
		await shot(b.session, 'room-b-05-host-left');
		await pressRun(a.session, 'Stop');
		await pressRun(b.session, 'Stop');
	}, 480_000);
});
