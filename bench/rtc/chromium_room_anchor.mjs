// The anchor of the room bench (rtc_room_bench): Debian's headless chromium (through playwright-core from ui/) as a
// room's host with <guests> connections to the guests in a second chromium, carrying the messages a room of ours
// carries: "audio" and "ctrl" channels, ordered and without retransmission, each side sending on "audio" two
// frames (stream indexes 0 and 1, their own sequences, codec byte 2, <payload> bytes after the four-byte head) per
// 20 ms on every connection, and on "ctrl" an identity and a ping every 2 s, answering pings; one timer for each
// of the two on a page, as our host has one send tick. Descriptions go whole, every candidate inside, as the
// manual codes carry them. It prints one JSON line on standard output once every channel is open and 2 s of
// streams have gone by:
//   {"event":"ready","payload":{"pid":<the host browser's process id>}}
// and, after the line "stop" on standard input, {"event":"counts","payload":{"host":n,"guests":n}}: the audio
// frames each side received. The host browser runs in a profile folder of its own and ends with this script.
// Usage: node chromium_room_anchor.mjs <ui folder> <guests> <payload>
import { createInterface } from 'node:readline';

import { say, peerLaunchOptions, playwrightChromium } from '../../tests/commands/chromium_launch.mjs';

const [uiDir, guestsArg, payloadArg] = process.argv.slice(2);
const guests = Number(guestsArg);
const payload = Number(payloadArg);
const chromium = playwrightChromium(uiDir);
const server = await chromium.launchServer(peerLaunchOptions());
const host = await chromium.connect(server.wsEndpoint());
const guestBrowser = await chromium.launch(peerLaunchOptions());

// What both sides' pages run: streams on each connection's two channels once both are open, all of a page's
// connections on one 20 ms timer (as our send pump serves every peer from one tick) and one 2 s timer.
const pageScript = () => {
	window.received = 0;
	window.opened = 0;
	const streams = [];
	const began = performance.now();
	let ticks = 0, pings = 0;
	setInterval(() => {
		const due = Math.floor((performance.now() - began) / 20);
		for (; ticks < due; ++ticks)
			for (const { audio, frames } of streams)
				for (const frame of frames) {
					if (audio.readyState !== 'open') continue;
					frame[2] = (frame.sent >> 8) & 0xff;
					frame[3] = frame.sent++ & 0xff;
					audio.send(frame);
				}
	}, 20);
	setInterval(() => {
		for (const { ctrl, name } of streams) {
			if (ctrl.readyState !== 'open') continue;
			ctrl.send('M' + JSON.stringify({ n: name, c: 2 }));
			ctrl.send('P' + pings);
		}
		++pings;
	}, 2000);
	window.serve = (audio, ctrl, payload, name) => {
		for (const channel of [audio, ctrl]) channel.binaryType = 'arraybuffer';
		audio.onmessage = () => ++window.received;
		ctrl.onmessage = ({ data }) => typeof data === 'string' && data.startsWith('P') && ctrl.send('Q' + data.slice(1));
		const frames = [0, 1].map((index) => {
			const frame = new Uint8Array(4 + payload);
			frame[0] = 2;
			frame[1] = index;
			for (let i = 4; i < frame.length; ++i) frame[i] = (i * 37) & 0xff;
			frame.sent = 0;
			return frame;
		});
		let open = 0;
		const opened = () => {
			if (++open < 2) return;
			++window.opened;
			streams.push({ audio, ctrl, frames, name });
		};
		for (const channel of [audio, ctrl]) {
			if (channel.readyState === 'open') opened();
			else channel.onopen = opened;
		}
	};
	window.gathered = (pc) => pc.iceGatheringState === 'complete' ? Promise.resolve() : new Promise((done) =>
		pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done()));
};

const hostPage = await (await host.newContext()).newPage();
const guestPage = await guestBrowser.newPage();
await hostPage.evaluate(pageScript);
await guestPage.evaluate(pageScript);

const offers = await hostPage.evaluate(async ({ guests, payload }) => {
	window.connections = [];
	const options = { ordered: true, maxRetransmits: 0 };
	for (let g = 0; g < guests; ++g) {
		const pc = new RTCPeerConnection({ iceServers: [] });
		window.connections.push(pc);
		window.serve(pc.createDataChannel('audio', options), pc.createDataChannel('ctrl', options), payload, 'host');
		await pc.setLocalDescription(await pc.createOffer());
	}
	return Promise.all(window.connections.map(async (pc) => (await window.gathered(pc), pc.localDescription.sdp)));
}, { guests, payload });

const answers = await guestPage.evaluate(async ({ offers, payload }) => {
	window.connections = [];
	return Promise.all(offers.map(async (sdp, g) => {
		const pc = new RTCPeerConnection({ iceServers: [] });
		window.connections.push(pc);
		const channels = new Map();
		pc.ondatachannel = ({ channel }) => {
			channels.set(channel.label, channel);
			if (channels.size === 2) window.serve(channels.get('audio'), channels.get('ctrl'), payload, 'guest ' + g);
		};
		await pc.setRemoteDescription({ type: 'offer', sdp });
		await pc.setLocalDescription(await pc.createAnswer());
		await window.gathered(pc);
		return pc.localDescription.sdp;
	}));
}, { offers, payload });

await hostPage.evaluate(async (answers) => {
	await Promise.all(window.connections.map((pc, g) => pc.setRemoteDescription({ type: 'answer', sdp: answers[g] })));
}, answers);

const allOpen = (page) => page.waitForFunction((n) => window.opened === n, guests, { timeout: 30000 });
await allOpen(hostPage);
await allOpen(guestPage);
await new Promise((done) => setTimeout(done, 2000));
say('ready', { pid: server.process().pid });

for await (const line of createInterface({ input: process.stdin })) if (line === 'stop') break;
say('counts', { host: await hostPage.evaluate(() => window.received), guests: await guestPage.evaluate(() => window.received) });
await guestBrowser.close();
await host.close();
await server.close();
