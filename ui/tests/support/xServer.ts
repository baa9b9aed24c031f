// An X server of a run's own (Xvfb on a free display number, 1280x1024 in 24-bit colour), for a window suite that
// needs more than the one screen CTest's xvfb-run gives it: two applications side by side each get one, so their
// windows, pointers and keyboards stay apart. Stopped with the test.
import { spawn } from 'node:child_process';

export interface XServer {
	/** The DISPLAY value, ":<n>". */
	display: string;
	stop(): Promise<void>;
}

export async function startXServer(): Promise<XServer> {
	// Xvfb picks the first free display and writes its number on descriptor 3 once clients can connect.
	const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
	let log = '';
	child.stderr!.on('data', (chunk) => (log += chunk));
	const stop = async () => {
		if (child.exitCode !== null || child.signalCode !== null) return;
		const ended = new Promise((done) => child.once('exit', done));
		child.kill('SIGTERM');
		await ended;
	};
	const number = await new Promise<string>((resolve, reject) => {
		let text = '';
		const timer = setTimeout(() => reject(new Error(`Xvfb did not start within 20 s: ${log}`)), 20_000);
		child.stdio[3]!.on('data', (chunk) => {
			text += chunk;
			if (!text.includes('\n')) return;
			clearTimeout(timer);
			resolve(text.trim());
		});
		child.once('exit', (code) => {
			clearTimeout(timer);
			reject(new Error(`Xvfb ended with ${code}: ${log}`));
		});
	}).catch(async (error) => {
		await stop();
		throw error;
	});
	return { display: `:${number}`, stop };
}
