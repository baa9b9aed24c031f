// The monitor, recording and mute panels in the application's real window, on a private PulseAudio server, each
// on a pipeline the store holds when the application starts: a 1 kHz tone 23 dB below full scale on both channels
// (-23 LUFS) read by the loudness panel; one take recorded as WAV, FLAC, Ogg Opus and MP3 at once and checked by
// tools that have nothing to do with this program (soxi, flac -t, opusinfo, ffprobe); and a push-to-talk key
// pressed and released through the X server, which unmutes and mutes the signal. Screenshots go to
// TESSEL_SCREENSHOT_DIR beside the editor's run; CTest passes the program in TESSEL_APP.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { app, grab, openPipeline, press, pressRun, shot, startAppRun, startedSession, stopAppRun, textOf, xdotool, type AppRun } from '../support/appWindow';
import { SINE, SINK, TONE } from '../support/pulseServer';
import { BAR_COUNT, barBins, FFT_SIZE } from '../../src/lib/utils/spectrum';
import { waitFor, type Session } from '../support/webDriver';

let run: AppRun;
let media: string;
let session: Session;

const tone = () => join(media, 'tone-23.wav');
const take = (extension: string) => join(media, `take.${extension}`);
const recordings: [string, Record<string, unknown>][] = [
	['wav', { kind: 'wav', bitDepth: 'i16' }],
	['flac', { kind: 'flac', bitDepth: 'i16', compression: 'default' }],
	['opus', { kind: 'opus', bitrate: 128000, application: 'audio' }],
	['mp3', { kind: 'mp3', bitrateKbps: 192 }]
];

type StoredNode = { id: string; kind: string; position: { x: number; y: number }; data: Record<string, unknown> };
const stereo = (source: string, target: string) =>
	[1, 2].map((ch) => ({ id: `${source}-${target}-${ch}`, source, sourceHandle: `ch${ch}`, target, targetHandle: `ch${ch}` }));
const pipeline = (id: string, name: string, nodes: StoredNode[], edges: unknown[]) => ({ id, name, nodes, edges, createdAt: 1, updatedAt: 1, version: 1 });
const file = (loop: boolean): StoredNode => ({ id: 'file', kind: 'audioFile', position: { x: 0, y: 0 }, data: { filePath: tone(), loopEnabled: loop, volume: 1, autoStart: true } });

function pipelines() {
	const loudness = pipeline(
		'loudness',
		'Loudness tone',
		[
			file(true),
			{ id: 'lufs', kind: 'lufsMeter', position: { x: 320, y: 0 }, data: { profile: 'ebu', target: -23 } },
			{ id: 'out', kind: 'speaker', position: { x: 760, y: 0 }, data: { deviceId: SINK } },
			{ id: 'spec', kind: 'spectrum', position: { x: 0, y: 520 }, data: { smoothing: 0.5 } }
		],
		[...stereo('file', 'lufs'), ...stereo('lufs', 'out'), ...stereo('file', 'spec')]
	);
	const recorders: StoredNode[] = recordings.map(([extension, format], i) => ({
		id: `rec-${extension}`,
		kind: 'fileRecording',
		position: { x: 340 + (i % 2) * 330, y: Math.floor(i / 2) * 330 },
		data: { filePath: take(extension), format, allowOverwrite: false, channels: 2 }
	}));
	const recording = pipeline('recording', 'Four formats', [file(true), ...recorders], recorders.flatMap((r) => stereo('file', r.id)));
	const talk = pipeline(
		'talk',
		'Push to talk',
		[
			{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: SINE } },
			{ id: 'mute', kind: 'mute', position: { x: 300, y: 0 }, data: { muted: true, bypassed: false, hotkey: 'Control+Shift+KeyM', pushToTalk: true } },
			{ id: 'meter', kind: 'levelMeter', position: { x: 600, y: 0 }, data: {} },
			{ id: 'out', kind: 'speaker', position: { x: 800, y: 0 }, data: { deviceId: SINK } }
		],
		[...stereo('mic', 'mute'), ...stereo('mute', 'meter'), ...stereo('meter', 'out')]
	);
	const truePeak = pipeline(
		'truepeak',
		'True peak',
		[
			{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: TONE } },
			{ id: 'lufs', kind: 'lufsMeter', position: { x: 320, y: 0 }, data: { profile: 'ebu', target: -23 } },
			{ id: 'rec', kind: 'fileRecording', position: { x: 760, y: 0 }, data: { filePath: take('tp.wav'), format: { kind: 'wav', bitDepth: 'f32' }, allowOverwrite: true, channels: 2 } },
			{ id: 'out', kind: 'speaker', position: { x: 760, y: 330 }, data: { deviceId: SINK } }
		],
		[...stereo('mic', 'lufs'), ...stereo('lufs', 'rec'), ...stereo('lufs', 'out')]
	);
	return Object.fromEntries([loudness, recording, talk, truePeak].map((p) => [`pipeline:${p.id}`, p]));
}

beforeAll(async () => {
	if (!app) return;
	media = mkdtempSync(join(tmpdir(), 'tessel-panels-media-'));
	// EBU Tech 3341's first case: a 1 kHz sine at -23 dBFS on both channels reads -23 LUFS.
	execFileSync('sox', ['-n', '-r', '48000', '-b', '16', '-c', '2', tone(), 'synth', '10', 'sine', '1000', 'vol', '-23dB']);
	// The tone source plays a 1 kHz sine 20 dB below full scale for the true-peak reading.
	run = await startAppRun({ sine: true, tone: 1000, toneLevel: -20, stores: { 'pipelines.json': pipelines() } });
	session = await startedSession(run.driver);
});

afterAll(async () => {
	await session?.closeWindow().catch(() => {});
	await session?.end().catch(() => {});
	await stopAppRun(run, 'application-panels.log');
	if (media) rmSync(media, { recursive: true, force: true });
});

const node = (id: string) => `.svelte-flow__node[data-id="${id}"]`;
const text = (css: string) => textOf(session, css);
const open = (id: string) => openPipeline(session, id);
const stop = () => pressRun(session, 'Stop');

async function runFor(what: string, until: () => Promise<unknown>, timeout = 30_000): Promise<void> {
	await pressRun(session, 'Start');
	await waitFor(until, what, timeout);
}

/** The editor's running time in whole seconds (it reads m:ss, or h:mm:ss). */
async function runningSeconds(): Promise<number> {
	const parts = ((await text('[data-testid="running-time"]')) ?? '').split(':').map(Number);
	return parts.length >= 2 && parts.every(Number.isFinite) ? parts.reduce((total, part) => total * 60 + part, 0) : -1;
}

/** Waits until the pipeline has run `seconds` more by its own running time. */
async function runOn(seconds: number): Promise<void> {
	const from = await runningSeconds();
	await waitFor(async () => (await runningSeconds()) >= from + seconds, `${seconds} s more of running time`);
}

/** ffmpeg's true peak of a file in dBTP (the summary of its EBU R128 filter, which ffmpeg writes on standard error). */
/** The true peak ffmpeg reads from `path`, or from its part from `from` s on, `length` s long. */
function ffmpegTruePeak(path: string, span?: { from: number; length: number }): number {
	const window = span ? ['-ss', span.from.toFixed(3), '-t', span.length.toFixed(3)] : [];
	const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', ...window, '-i', path, '-filter_complex', 'ebur128=peak=true', '-f', 'null', '-'], {
		encoding: 'utf8'
	});
	// The filter writes a summary for each of its outputs; the file's is the last.
	const match = [...run.stderr.matchAll(/True peak:\s*Peak:\s*(-?[\d.]+|-inf) dBFS/g)].pop();
	if (!match) throw new Error(`ffmpeg read no true peak from ${path}: ${run.stderr.slice(-500)}`);
	return match[1] === '-inf' ? -Infinity : Number(match[1]);
}

const probe = (command: string, args: string[]) => execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

describe.skipIf(!app)('node panels in the real window', () => {
	it('reads a -23 LUFS tone as -23.0 on the loudness panel', async () => {
		onTestFailed(() => grab('panels-failed-loudness'));
		await open('loudness');
		await session.waitBox(`${node('lufs')} .check-label`, 'Integrated');
		const integrated = async () => Number((await text(`${node('lufs')} [data-testid="lufs-group"] .value:nth-child(3) b`))?.replace('\u2212', '-'));
		await runFor('the integrated loudness to settle near -23', async () => Math.abs((await integrated()) + 23) <= 0.2);
		// A few more seconds of the tone move the integrated reading no further than the tolerance.
		await runOn(3);
		expect(Math.abs((await integrated()) + 23)).toBeLessThanOrEqual(0.2);
		expect(await text(`${node('lufs')} [data-testid="loudness-deviation"]`)).toMatch(/^[+-]0\.[0-2] LU$/);
		await shot(session, 'panels-01-loudness');
		await stop();
	});

	it("draws the tone's bar tallest on the spectrum panel, from the samples the shell hands over as bytes", async () => {
		onTestFailed(() => grab('panels-failed-spectrum'));
		await open('loudness');
		await session.waitBox(`${node('spec')} canvas`);
		// The bar whose bins hold 1 kHz, at 48 kHz with 4096 points a window.
		const bins = barBins(48000);
		const bin = Math.round((1000 / 48000) * FFT_SIZE);
		const toneBar = Array.from({ length: BAR_COUNT }, (_, b) => b).find((b) => bins[2 * b] <= bin && bin < bins[2 * b + 1]);
		const heights = () =>
			session.execute<number[] | null>(
				`const detail = {}; document.querySelector(arguments[0]).dispatchEvent(new CustomEvent('readbars', { detail })); return detail.heights ?? null;`,
				`${node('spec')} canvas`
			);
		const tallest = (bars: number[]) => bars.indexOf(Math.max(...bars));
		// The bars rise over a few payloads; the tone's (-23 dBFS, about 60 of the plot's 119 px) stands tallest.
		await runFor('the spectrum to stand tallest at the tone', async () => {
			const bars = await heights();
			return bars !== null && bars.length === BAR_COUNT && tallest(bars) === toneBar && bars[toneBar!] > 40;
		});
		const bars = (await heights()) ?? [];
		// The tone stands well above the bars a decade away from it on either side.
		expect(Math.max(...bars.slice(0, toneBar! - 25), ...bars.slice(toneBar! + 25))).toBeLessThan(bars[toneBar!] / 2);
		await shot(session, 'panels-01b-spectrum');
		await stop();
	});

	it('records one take as WAV, FLAC, Ogg Opus and MP3 that other tools read', async () => {
		onTestFailed(() => grab('panels-failed-recording'));
		await open('recording');
		const seconds = async (extension: string) => {
			const time = (await text(`${node(`rec-${extension}`)} [data-testid="recording-time"]`)) ?? '';
			const match = /^(\d+):(\d\d\.\d)$/.exec(time);
			return match ? Number(match[1]) * 60 + Number(match[2]) : 0;
		};
		await runFor('every recorder to pass two seconds', async () => (await Promise.all(recordings.map(([e]) => seconds(e)))).every((s) => s >= 2));
		await shot(session, 'panels-02-recording');
		await stop();
		for (const [extension] of recordings) {
			await waitFor(async () => existsSync(take(extension)) && statSync(take(extension)).size > 0, `the ${extension} take on disk`);
		}

		const wav = probe('soxi', [take('wav')]);
		expect(wav).toMatch(/Channels\s*: 2/);
		expect(wav).toMatch(/Sample Rate\s*: 48000/);
		expect(Number(/Duration\s*: 00:00:(\d+\.\d+)/.exec(wav)?.[1])).toBeGreaterThanOrEqual(2);
		expect(execFileSync('flac', ['-t', '-s', take('flac')], { stdio: ['ignore', 'pipe', 'pipe'] }).length).toBe(0);
		expect(probe('metaflac', ['--show-channels', '--show-sample-rate', take('flac')]).split('\n').slice(0, 2)).toEqual(['2', '48000']);
		const opus = probe('opusinfo', [take('opus')]);
		expect(opus).toMatch(/Channels: 2/);
		expect(opus).not.toMatch(/WARNING|ERROR/);
		const mp3 = JSON.parse(probe('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', take('mp3')])) as {
			streams: { codec_name: string; channels: number }[];
			format: { duration: string };
		};
		expect(mp3.streams.map((s) => [s.codec_name, s.channels])).toEqual([['mp3', 2]]);
		expect(Number(mp3.format.duration)).toBeGreaterThanOrEqual(2);
	});

	it('reads the true peak of a -20 dBFS tone as ffmpeg reads it from the take, and clears it with "Reset peaks"', async () => {
		onTestFailed(() => grab('panels-failed-true-peak'));
		await open('truepeak');
		const truePeak = async () => Number((await text(`${node('lufs')} .tile[data-label="True Peak"] .tile-value`))?.replace('\u2212\u221e', '-Infinity').replace('\u2212', '-'));
		const recorded = async () => {
			const match = /^(\d+):(\d\d\.\d)$/.exec((await text(`${node('rec')} [data-testid="recording-time"]`)) ?? '');
			return match === null ? 0 : Number(match[1]) * 60 + Number(match[2]);
		};
		await runFor('the recorder to pass six seconds', async () => (await recorded()) >= 6);
		const shown = await truePeak();
		const shownAt = await recorded();
		await shot(session, 'panels-05-true-peak');
		// "Reset peaks" clears the held maximum; the next reading is the engine's again, which holds the meter's
		// true peak since the start.
		await press(session, `${node('lufs')} button.reset`, 'Reset peaks');
		await waitFor(async () => (await truePeak()) > -120, 'the true peak to come back after the reset');
		const afterReset = await recorded();
		await waitFor(async () => (await recorded()) >= afterReset + 2, 'the recorder to pass two more seconds');
		const again = await truePeak();
		const againAt = await recorded();
		await stop();
		await waitFor(async () => existsSync(take('tp.wav')) && statSync(take('tp.wav')).size > 48000 * 8 * 5, 'the take on disk');
		// Each reading holds the largest true peak from the start to the moment it was read, which the recorder's
		// clock (in tenths, shown a moment late) places only roughly: ffmpeg reads a stretch of the take surely
		// inside that span and one surely around it, and the panel's reading lies between the two. A tone with no
		// break reads the same in all of them; one with a break in the take still does.
		const upTo = (seconds: number) => ffmpegTruePeak(take('tp.wav'), { from: 0, length: seconds });
		const first = { inside: upTo(shownAt - 0.1), around: upTo(shownAt + 0.4) };
		const second = { inside: upTo(againAt - 0.1), around: upTo(againAt + 0.4) };
		process.stderr.write(
			`true peak: panel ${shown} at ${shownAt} s (ffmpeg ${first.inside} .. ${first.around}), after reset ${again} ` +
				`at ${againAt} s (ffmpeg ${second.inside} .. ${second.around}) dBTP\n`
		);
		// The read-outs are rounded to a tenth of a decibel, so one step apart is within 0.1 dB (the difference of
		// two such decimals is not exactly 0.1 in binary).
		const step = 0.1 + 1e-9;
		expect(shown).toBeGreaterThanOrEqual(first.inside - step);
		expect(shown).toBeLessThanOrEqual(first.around + step);
		expect(again).toBeGreaterThanOrEqual(second.inside - step);
		expect(again).toBeLessThanOrEqual(second.around + step);
	});

	it('unmutes while the push-to-talk key is held and mutes again at its release', async () => {
		onTestFailed(() => grab('panels-failed-push-to-talk'));
		await open('talk');
		const status = () => text(`${node('mute')} .status`);
		const level = async () => Number((await text(`${node('meter')} [data-testid="level-current"] .readout`))?.replace('\u2212\u221e', '-Infinity'));
		await waitFor(async () => (await status()) === 'MUTED', 'the mute node to show MUTED');
		// Two seconds of the running sine through the muted node leave the meter silent.
		await runFor('the pipeline to run', async () => (await runningSeconds()) >= 0);
		await runOn(2);
		expect(await level()).toBe(-Infinity);

		xdotool(['keydown', 'ctrl+shift+m']);
		try {
			await waitFor(async () => (await status()) === 'Active', 'the held key to unmute');
			await waitFor(async () => (await level()) > -20, 'the sine to reach the meter');
			await shot(session, 'panels-03-push-to-talk-held');
		} finally {
			xdotool(['keyup', 'ctrl+shift+m']);
		}
		await waitFor(async () => (await status()) === 'MUTED', 'the released key to mute');
		await waitFor(async () => (await level()) === -Infinity, 'the meter to fall silent');
		await shot(session, 'panels-04-push-to-talk-released');
		await stop();
	});
});
