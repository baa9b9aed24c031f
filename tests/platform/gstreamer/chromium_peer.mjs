// The answering peer of the WebRTC interop test: Debian's headless chromium (through playwright-core from ui/)
// answers the offer it reads on standard input and reports on standard output, one JSON object per line:
//   in:  {"offer": sdp}                      out: {"answer": sdp} (every candidate inside)
//   out: {"channels": [{label, ordered, maxRetransmits, maxPacketLifeTime, negotiated}]} once "audio" and "ctrl" are open
//   ctrl text "P<n>" is answered with "Q<n>" on ctrl; after <count> binary messages on "audio":
//   out: {"audio": count, "inOrder": bool}
//   in:  {"offer": sdp, "hello": text}       sends the text on "ctrl" once it opens (an "M" identity)
//   in:  {"bye": true}                       sends "B" on "ctrl"
// Usage: node chromium_peer.mjs <ui folder> <count>
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const [uiDir, countText] = process.argv.slice(2);
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');
const say = (message) => process.stdout.write(JSON.stringify(message) + '\n');

const browser = await chromium.launch({
	executablePath: process.env.TESSEL_CHROMIUM ?? '/usr/bin/chromium',
	// Host candidates carry their addresses (not ".local" names, which the other side drops).
	args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
		'--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns']
});
try {
	const page = await browser.newPage();
	await page.exposeFunction('report', (message) => say(message));
	const lines = createInterface({ input: process.stdin });
	for await (const line of lines) {
		const request = JSON.parse(line);
		if (request.bye) await page.evaluate(() => window.ctrl.send('B'));
		if (!request.offer) continue;
		const answer = await page.evaluate(async ({ offer, count, hello }) => {
			const pc = new RTCPeerConnection({ iceServers: [] });
			window.pc = pc;
			const open = new Map();
			let received = 0;
			let inOrder = true;
			pc.ondatachannel = ({ channel }) => {
				channel.binaryType = 'arraybuffer';
				channel.onopen = () => {
					open.set(channel.label, channel);
					if (channel.label === 'ctrl') {
						window.ctrl = channel;
						if (hello) channel.send(hello);
					}
					if (open.has('audio') && open.has('ctrl'))
						window.report({ channels: [...open.values()].map((c) => ({ label: c.label, ordered: c.ordered,
							maxRetransmits: c.maxRetransmits, maxPacketLifeTime: c.maxPacketLifeTime, negotiated: c.negotiated })) });
				};
				channel.onmessage = ({ data }) => {
					if (channel.label === 'ctrl' && typeof data === 'string' && data.startsWith('P')) channel.send('Q' + data.slice(1));
					if (channel.label === 'audio' && typeof data !== 'string') {
						inOrder = inOrder && new Uint8Array(data)[0] === received % 256;
						received += 1;
						if (received === count) window.report({ audio: received, inOrder });
					}
				};
			};
			await pc.setRemoteDescription({ type: 'offer', sdp: offer });
			await pc.setLocalDescription(await pc.createAnswer());
			if (pc.iceGatheringState !== 'complete')
				await new Promise((done) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done()));
			return pc.localDescription.sdp;
		}, { offer: request.offer, count: Number(countText), hello: request.hello ?? null });
		say({ answer });
	}
} finally {
	await browser.close();
}
