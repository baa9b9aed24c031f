// A room peer in Debian's headless chromium (through playwright-core from ui/), for the room tests between real
// peers: as a guest it joins a room through the signalling service and answers the host's offer; as a host it
// hosts a room and offers "audio" and "ctrl" to each guest that joins. Either way it announces itself on "ctrl"
// ("M", again each 2 s) and answers pings there, and once "audio" is open it sends a 600 Hz tone as pcm-i16 audio
// frames (600 samples each 12.5 ms on stream 0) and counts the frames it gets. It reports on standard output, one JSON line each:
//   {"event":"open","payload":{"peerId":<the other side's id>,"ownId":<its own id>}}
//   {"event":"ctrlOpen","payload":{"peerId":<the other side's id>}}  once "ctrl" is open
//   {"event":"frames","payload":{"count":n,"codec":c,"inOrder":bool}}  after 100 frames on "audio"
//   {"event":"refused","payload":{"reason":r}}                          a guest the service refused
// It ends with its standard input.
// Usage: node chromium_room_peer.mjs <ui folder> guest|host <wss base> <room code> <password hash> <server key pin>
// The pin is the base64 SHA-256 of the service's public key: chromium trusts that key and no other test key.
import { createInterface } from 'node:readline';

import { launchPeer } from './chromium_launch.mjs';

const [uiDir, role, base, code, passwordHash, pin] = process.argv.slice(2);
const { browser, page } = await launchPeer(uiDir, [`--ignore-certificate-errors-spki-list=${pin}`]);
try {
	await page.evaluate(({ role, url }) => {
		const newId = () => 'c' + Array.from(crypto.getRandomValues(new Uint8Array(23)), (b) => (b % 36).toString(36)).join('');
		const ownId = newId();
		const socket = new WebSocket(url);
		const send = (message) => socket.send(JSON.stringify(message));
		const candidateOf = (c) => ({ candidate: c.candidate, sdpMid: c.sdpMid ?? undefined,
			sdpMLineIndex: c.sdpMLineIndex ?? undefined, usernameFragment: c.usernameFragment ?? undefined });

		// The audio and ctrl channels of one connection to `peerId`, whichever side made them.
		const serve = (channel, peerId) => {
			channel.binaryType = 'arraybuffer';
			let received = 0, inOrder = true, last = -1, codec = -1;
			channel.onmessage = ({ data }) => {
				if (channel.label === 'ctrl' && typeof data === 'string' && data.startsWith('P')) channel.send('Q' + data.slice(1));
				if (channel.label !== 'audio' || typeof data === 'string') return;
				const bytes = new Uint8Array(data);
				const sequence = (bytes[2] << 8) | bytes[3];
				if (last >= 0 && sequence !== ((last + 1) & 0xffff)) inOrder = false;
				last = sequence;
				codec = bytes[0];
				if (++received === 100) window.report('frames', { count: received, codec, inOrder });
			};
			const opened = () => {
				if (channel.label === 'ctrl') {
					// Each 2 s, as the application's own peers do: the channel is unreliable, so one announcement
					// can be lost.
					const announce = () => channel.readyState === 'open' && channel.send('M' + JSON.stringify({ n: 'Chromium ' + role, c: 1 }));
					announce();
					const announcer = setInterval(() => channel.readyState === 'open' ? announce() : clearInterval(announcer), 2000);
					window.report('ctrlOpen', { peerId });
				}
				if (channel.label !== 'audio') return;
				window.report('open', { peerId, ownId });
				const start = performance.now();
				let sent = 0;
				setInterval(() => {
					const due = Math.floor((performance.now() - start) / 12.5);
					for (; sent < due && channel.readyState === 'open'; ++sent) {
						const frame = new DataView(new ArrayBuffer(4 + 1200));
						frame.setUint8(0, 1);
						frame.setUint8(1, 0);
						frame.setUint16(2, sent & 0xffff);
						for (let i = 0; i < 600; ++i)
							frame.setInt16(4 + 2 * i, Math.round(16384 * Math.sin(2 * Math.PI * 600 * (sent * 600 + i) / 48000)), true);
						channel.send(frame.buffer);
					}
				}, 5);
			};
			if (channel.readyState === 'open') opened();
			else channel.onopen = opened;
		};

		const connections = new Map(); // joinId (host) or the host's peer id (guest) -> RTCPeerConnection
		let work = Promise.resolve();
		socket.onmessage = ({ data }) => {
			// One message at a time, in order: candidates wait for their description.
			work = work.then(async () => {
				const message = JSON.parse(data);
				if (role === 'guest') {
					if (message.type === 'error') window.report('refused', { reason: message.reason ?? null });
					if (message.type === 'offer' && !connections.has('host')) {
						const pc = new RTCPeerConnection({ iceServers: [] });
						connections.set('host', pc);
						pc.ondatachannel = ({ channel }) => serve(channel, message.peerId);
						pc.onicecandidate = ({ candidate }) => candidate && send({ type: 'candidate', ...candidateOf(candidate) });
						await pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
						await pc.setLocalDescription(await pc.createAnswer());
						send({ type: 'answer', peerId: ownId, sdp: pc.localDescription.sdp });
					}
					if (message.type === 'candidate' && connections.has('host'))
						await connections.get('host').addIceCandidate(candidateOf(message));
				} else {
					const joinId = message.joinId;
					if (message.type === 'join' && joinId) {
						const pc = new RTCPeerConnection({ iceServers: [] });
						connections.set(joinId, pc);
						const options = { ordered: true, maxRetransmits: 0 };
						const audio = pc.createDataChannel('audio', options);
						const ctrl = pc.createDataChannel('ctrl', options);
						pc.onicecandidate = ({ candidate }) => candidate && send({ type: 'candidate', joinId, ...candidateOf(candidate) });
						await pc.setLocalDescription(await pc.createOffer());
						send({ type: 'offer', joinId, peerId: ownId, sdp: pc.localDescription.sdp });
						pc.guest = new Promise((known) => (pc.known = known));
						pc.guest.then((guestId) => { serve(audio, guestId); serve(ctrl, guestId); });
					}
					const pc = connections.get(joinId);
					if (message.type === 'answer' && pc) {
						await pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
						pc.known(message.peerId);
					}
					if (message.type === 'candidate' && pc) await pc.addIceCandidate(candidateOf(message));
				}
			}).catch(() => {});
		};
	}, { role, url: `${base}/ws/${code}?role=${role}&passwordHash=${passwordHash}` });
	for await (const _ of createInterface({ input: process.stdin }));
} finally {
	await browser.close();
}
