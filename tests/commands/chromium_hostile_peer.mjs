// A hostile peer in Debian's headless chromium (through playwright-core from ui/), for the bounds test between real
// peers: it answers the offer of a manual handshake and, once told, floods what it can from one peer: "M"
// identities that change at data-channel speed (announcing 255 channels), audio frames on all 256 stream indexes
// at 20 ms a frame each, frames longer than any codec's frame, and random bytes as Opus frames on stream 0.
// It speaks tessel-cmd's JSON lines: calls {"id","cmd","args"} answered by {"id","ok"}, and events:
//   "offer" {"sdp"}        -> {"sdp"}: its answer, every candidate inside
//   event "open" {}        once "audio" and "ctrl" are open
//   "quiet" {"seconds"}    -> {} after that many seconds of sending nothing but pongs
//   "attack" {"seconds","frames","limit","stall"}
//                          -> {"identities","frames","oversized","opus","seconds","stalled","trace"}: what it sent
//                             and for how long, once it has sent for at least that many seconds and at least that many
//                             frames (a loaded machine's chromium sends fewer a second), or after limit seconds in any
//                             case, or once fewer ticks than stall have left over the last stall seconds ("stalled"
//                             true: under one a second, where a passing run sends 50 and a machine at load 48 about
//                             3); the trace is [ms, ticks, identities, audio buffered, ctrl buffered] once a second,
//                             which tells a stalled association (ticks slow, both buffers full) from a slow machine
// It ends with its standard input.
// Usage: node chromium_hostile_peer.mjs <ui folder>
import { createInterface } from 'node:readline';

import { launchPeer } from './chromium_launch.mjs';

const [uiDir] = process.argv.slice(2);
const answer = (id, ok) => process.stdout.write(JSON.stringify({ id, ok }) + '\n');

const { browser, page } = await launchPeer(uiDir);
try {
	for await (const line of createInterface({ input: process.stdin })) {
		const { id, cmd, args } = JSON.parse(line);
		if (cmd === 'quiet') {
			await new Promise((done) => setTimeout(done, args.seconds * 1000));
			answer(id, {});
		}
		if (cmd === 'offer') {
			const sdp = await page.evaluate(async (offer) => {
				const pc = new RTCPeerConnection({ iceServers: [] });
				window.pc = pc;
				const open = new Map();
				pc.ondatachannel = ({ channel }) => {
					channel.binaryType = 'arraybuffer';
					channel.onmessage = ({ data }) => {
						if (channel.label === 'ctrl' && typeof data === 'string' && data.startsWith('P')) channel.send('Q' + data.slice(1));
					};
					channel.onopen = () => {
						open.set(channel.label, channel);
						window[channel.label] = channel;
						if (open.has('audio') && open.has('ctrl')) window.report('open', {});
					};
				};
				await pc.setRemoteDescription({ type: 'offer', sdp: offer });
				await pc.setLocalDescription(await pc.createAnswer());
				if (pc.iceGatheringState !== 'complete')
					await new Promise((done) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && done()));
				return pc.localDescription.sdp;
			}, args.sdp);
			answer(id, { sdp });
		}
		if (cmd === 'attack') {
			const counts = await page.evaluate(async ({ seconds, frames, limit, stall }) => {
				const { audio, ctrl } = window;
				const counts = { identities: 0, frames: 0, oversized: 0, opus: 0, stalled: false };
				const sequences = new Uint16Array(256);
				const frame = (codec, index, payload) => {
					const bytes = new Uint8Array(4 + payload);
					bytes[0] = codec;
					bytes[1] = index;
					bytes[2] = sequences[index] >> 8;
					bytes[3] = sequences[index] & 0xff;
					sequences[index] = (sequences[index] + 1) & 0xffff;
					return bytes;
				};
				const start = performance.now();
				let ticks = 0;
				// Room in each channel's buffer: what does not fit now waits for the next tick (what a flood at
				// data-channel speed is).
				const room = (channel) => channel.readyState === 'open' && channel.bufferedAmount < 1 << 20;
				const going = () => {
					const now = performance.now();
					// The trace's entry of stall seconds ago (one is pushed each second).
					const back = counts.trace[counts.trace.length - 1 - stall];
					counts.stalled = back !== undefined && ticks - back[1] < stall;
					const elapsed = now - start;
					return !counts.stalled && elapsed < limit * 1000 && (elapsed < seconds * 1000 || counts.frames < frames);
				};
				counts.trace = [];
				while (going()) {
					const now = performance.now() - start;
					if (now >= counts.trace.length * 1000)
						counts.trace.push([Math.round(now), ticks, counts.identities, audio.bufferedAmount, ctrl.bufferedAmount]);
					for (let i = 0; i < 50 && room(ctrl); ++i, ++counts.identities)
						ctrl.send('M' + JSON.stringify({ n: 'flood ' + counts.identities, c: 255 }));
					// One frame of every stream index per tick of 20 ms: 500 16-bit samples, so that each message fits
					// one SCTP chunk. With the codec's whole 1,200 bytes every message took two, and the association
					// between chromium and webrtcbin started most floods at a fifth of its rate, one in five of them
					// never catching up (the oversized frames below still take many chunks each).
					const due = Math.floor((performance.now() - start) / 20);
					for (; ticks < due && room(audio); ++ticks) {
						for (let index = 0; index < 256; ++index, ++counts.frames)
							audio.send(frame(1, index, 1000));
						audio.send(frame(1, ticks % 256, 60000));
						audio.send(frame(0, (ticks + 7) % 256, 16000));
						counts.oversized += 2;
						const opus = frame(2, 0, 1 + Math.floor(Math.random() * 400));
						crypto.getRandomValues(opus.subarray(4));
						audio.send(opus);
						++counts.opus;
					}
					await new Promise((next) => setTimeout(next, 5));
				}
				counts.seconds = (performance.now() - start) / 1000;
				return counts;
			}, args);
			answer(id, counts);
		}
	}
} finally {
	await browser.close();
}
