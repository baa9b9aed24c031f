// A private PulseAudio daemon for the runs against the real core: a 48 kHz null sink ("Tessel Null 48k") and a
// null source ("Tessel Null Source"), and on request a source that plays a 440 Hz sine ("Tessel Sine Source", for
// meters with something to show) or one that plays a steady tone ("Tessel Tone Source"), in a temporary folder,
// reached through PULSE_SERVER, stopped with the test. Mirrors the native tests' helper (tests/support/pulse_server.*).
// The sine module hands its audio over in bursts about two seconds apart (it has a fixed latency of its own), so a
// reader that keeps less than that hears it come and go; the tone source is a null sink's monitor, remapped so that
// it lists as an input, which a player of ours feeds in real time, and delivers a fragment every few milliseconds.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const SINK = 'Tessel Null 48k';
export const SOURCE = 'Tessel Null Source';
export const SINE = 'Tessel Sine Source';
export const TONE = 'Tessel Tone Source';

export interface PulseServer {
	server: string;
	env: NodeJS.ProcessEnv;
	stop(): Promise<void>;
}

/** `tone`: the tone source's frequency in Hz; `toneLevel`: its peak level in dBFS (half of full scale by default). */
export async function startPulseServer(options: { sine?: boolean; tone?: number; toneLevel?: number } = {}): Promise<PulseServer> {
	const folder = mkdtempSync(join(tmpdir(), 'tessel-ui-pulse-'));
	const socket = join(folder, 'native');
	writeFileSync(
		join(folder, 'tessel.pa'),
		[
			`load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
			`load-module module-null-sink sink_name=tessel_null_48k rate=48000 channels=2 format=float32le sink_properties="device.description='${SINK}'"`,
			`load-module module-null-source source_name=tessel_null_source rate=48000 channels=2 description='${SOURCE}'`,
			// The sine module plays mono; the remapped source gives the same tone on two channels.
			...(options.sine
				? [
						'load-module module-sine-source source_name=tessel_sine_mono rate=48000 frequency=440',
						`load-module module-remap-source source_name=tessel_sine master=tessel_sine_mono channels=2 master_channel_map=mono,mono channel_map=front-left,front-right source_properties="device.description='${SINE}'"`
					]
				: []),
			...(options.tone
				? [
						'load-module module-null-sink sink_name=tessel_tone_sink rate=48000 channels=2 format=float32le sink_properties="device.description=\'Tessel Tone Sink\'"',
						`load-module module-remap-source source_name=tessel_tone master=tessel_tone_sink.monitor channels=2 source_properties="device.description='${TONE}'"`
					]
				: []),
			'load-module module-suspend-on-idle timeout=0',
			'set-default-sink tessel_null_48k',
			'set-default-source tessel_null_source',
			''
		].join('\n')
	);
	const env: NodeJS.ProcessEnv = { ...process.env, HOME: folder, XDG_RUNTIME_DIR: folder, PULSE_RUNTIME_PATH: folder, XDG_CONFIG_HOME: folder };
	delete env.DBUS_SESSION_BUS_ADDRESS;
	const daemon: ChildProcess = spawn(
		'pulseaudio',
		['-n', `--file=${join(folder, 'tessel.pa')}`, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--log-target=stderr', '--log-level=error', '--system=no'],
		{ env, stdio: ['ignore', 'ignore', 'pipe'] }
	);
	let log = '';
	daemon.stderr!.on('data', (chunk) => (log += chunk));
	const server = `unix:${socket}`;
	let player: ChildProcess | undefined;
	const stop = async () => {
		player?.kill('SIGTERM');
		if (daemon.exitCode === null) {
			daemon.kill('SIGTERM');
			await new Promise((done) => daemon.once('exit', done));
		}
		rmSync(folder, { recursive: true, force: true });
	};
	const deadline = Date.now() + 10_000;
	while (Date.now() < deadline) {
		if (daemon.exitCode !== null) break;
		if (existsSync(socket) && spawnSync('pactl', ['info'], { env: { ...process.env, PULSE_SERVER: server } }).status === 0) {
			if (options.tone) player = playTone(server, options.tone, options.toneLevel === undefined ? 0.5 : 10 ** (options.toneLevel / 20));
			return { server, env: { ...process.env, PULSE_SERVER: server }, stop };
		}
		await new Promise((r) => setTimeout(r, 50));
	}
	await stop();
	throw new Error(`the private PulseAudio daemon did not start: ${log}`);
}

/**
 * Plays a sine of `frequency` Hz at `amplitude` (of full scale) into the tone source's sink for as long as the server runs:
 * pacat takes it from its input as fast as the sink plays, a second at a time.
 */
function playTone(server: string, frequency: number, amplitude: number): ChildProcess {
	const second = Buffer.alloc(48000 * 2 * 4);
	for (let i = 0; i < 48000; i++) {
		const x = amplitude * Math.sin((2 * Math.PI * frequency * i) / 48000);
		second.writeFloatLE(x, i * 8);
		second.writeFloatLE(x, i * 8 + 4);
	}
	const player = spawn('pacat', ['--playback', '--device=tessel_tone_sink', '--format=float32le', '--rate=48000', '--channels=2', '--raw', '--latency-msec=50'], {
		env: { ...process.env, PULSE_SERVER: server },
		stdio: ['pipe', 'ignore', 'ignore']
	});
	const feed = () => {
		while (player.stdin!.write(second));
	};
	player.stdin!.on('drain', feed);
	player.stdin!.on('error', () => {});
	feed();
	return player;
}
