// The test signalling service of the room tests (tests/support/signaling_service.py, named by
// TESSEL_SIGNALING_SERVICE: secure WebSockets with a test CA it makes at start) as a child of a window suite: the
// base URL and CA file the room test build of the application is pointed at (TESSEL_TEST_SIGNALING_URL,
// TESSEL_TEST_SIGNALING_CA), its log of hosts and guests, and its end when its input closes.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const service = process.env.TESSEL_SIGNALING_SERVICE;

export interface SignalingService {
	/** "wss://<address>:<port>" */
	url: string;
	/** The test CA's certificate, in PEM. */
	ca: string;
	/** What it logged (one line per host, guest and refusal). */
	log(): string;
	stop(): Promise<void>;
}

/** Starts the service listening on `address`, which its certificate names. */
export async function startSignalingService(address: string): Promise<SignalingService> {
	// Debian's Python with Debian's python3-websockets, whatever python3 comes first on the path.
	const pki = mkdtempSync(join(tmpdir(), 'tessel-signaling-'));
	const child = spawn('/usr/bin/python3', [service!, '--address', address, '--pki', pki], { stdio: ['pipe', 'pipe', 'pipe'] });
	let log = '';
	child.stderr!.on('data', (chunk) => (log += chunk));
	const stop = async () => {
		if (child.exitCode === null && child.signalCode === null) {
			const ended = new Promise((done) => child.once('exit', done));
			child.stdin!.end();
			await ended;
		}
		rmSync(pki, { recursive: true, force: true });
	};
	const hello = await new Promise<{ port: number; ca: string }>((resolve, reject) => {
		let text = '';
		const timer = setTimeout(() => reject(new Error(`the signalling service did not start within 30 s: ${log}`)), 30_000);
		child.stdout!.on('data', (chunk) => {
			text += chunk;
			const end = text.indexOf('\n');
			if (end < 0) return;
			clearTimeout(timer);
			resolve(JSON.parse(text.slice(0, end)));
		});
		child.once('exit', (code) => {
			clearTimeout(timer);
			reject(new Error(`the signalling service ended with ${code}: ${log}`));
		});
	}).catch(async (error) => {
		child.kill('SIGKILL');
		rmSync(pki, { recursive: true, force: true });
		throw error;
	});
	return { url: `wss://${address}:${hello.port}`, ca: hello.ca, log: () => log, stop };
}
