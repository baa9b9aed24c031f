// A recorder that cannot write its folder, in the application's real window on a private PulseAudio server: the
// server's sine through a level meter to a speaker and to a WAV recorder whose folder is a read-only mount. As a user
// clicks Start, the recorder's node says it failed and why, a toast says so too, the rest of the pipeline plays on
// (the meter reads the sine), no file appears, and the shared meter's feed into the failed recorder no longer counts
// ring overruns in the log. Screenshots go to TESSEL_SCREENSHOT_DIR; CTest passes the program in TESSEL_APP. Needs root for the mount.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { app, grab, openPipeline, pressRun, shot, startAppRun, startedSession, stopAppRun, textOf, type AppRun } from '../support/appWindow';
import { SINE, SINK } from '../support/pulseServer';
import { waitFor, type Session } from '../support/webDriver';

let run: AppRun;
let session: Session;
let folder = '';
let mounted = false;

const canMount = typeof process.getuid === 'function' && process.getuid() === 0;
const take = () => join(folder, 'take.wav');

type StoredNode = { id: string; kind: string; position: { x: number; y: number }; data: Record<string, unknown> };
const stereo = (source: string, target: string) =>
	[1, 2].map((ch) => ({ id: `${source}-${target}-${ch}`, source, sourceHandle: `ch${ch}`, target, targetHandle: `ch${ch}` }));

function pipelines() {
	const nodes: StoredNode[] = [
		{ id: 'mic', kind: 'microphone', position: { x: 0, y: 0 }, data: { deviceId: SINE } },
		{ id: 'meter', kind: 'levelMeter', position: { x: 300, y: 0 }, data: {} },
		{ id: 'out', kind: 'speaker', position: { x: 560, y: 0 }, data: { deviceId: SINK } },
		{ id: 'rec', kind: 'fileRecording', position: { x: 560, y: 260 }, data: { filePath: take(), format: { kind: 'wav', bitDepth: 'i16' }, allowOverwrite: false, channels: 2 } }
	];
	const edges = [...stereo('mic', 'meter'), ...stereo('meter', 'out'), ...stereo('meter', 'rec')];
	return { 'pipeline:ro': { id: 'ro', name: 'Read-only take', nodes, edges, createdAt: 1, updatedAt: 1, version: 1 } };
}

beforeAll(async () => {
	if (!app || !canMount) return;
	folder = mkdtempSync(join(tmpdir(), 'tessel-read-only-'));
	execFileSync('mount', ['-t', 'tmpfs', '-o', 'ro,size=1m', 'tmpfs', folder]);
	mounted = true;
	run = await startAppRun({ sine: true, stores: { 'pipelines.json': pipelines() } });
	session = await startedSession(run.driver);
});

afterAll(async () => {
	await session?.closeWindow().catch(() => {});
	await session?.end().catch(() => {});
	await stopAppRun(run, 'application-recorder-failure.log');
	if (mounted) execFileSync('umount', [folder]);
	if (folder) rmSync(folder, { recursive: true, force: true });
});

const node = (id: string) => `.svelte-flow__node[data-id="${id}"]`;
const text = (css: string) => textOf(session, css);

/** The editor's running time in whole seconds (m:ss). */
async function runningSeconds(): Promise<number> {
	const [minutes, seconds] = ((await text('[data-testid="running-time"]')) ?? '').split(':').map(Number);
	return Number.isFinite(minutes) && Number.isFinite(seconds) ? minutes * 60 + seconds : -1;
}

/** The watchdog's lines in `log` of overruns of the rings through which a node feeds other outputs' plans (the
 * failed recorder's among them: about 96,000 samples a second while nobody read it). */
const overrunLines = (log: string) => log.split('\n').filter((line) => line.includes('audio glitch') && line.includes('TAP_RING_OVERRUN_SAMPLES'));

describe.skipIf(!app || !canMount)('a recorder that cannot write, in the real window', () => {
	it('shows the failure on the node and in a toast, plays on, and stops feeding the failed recorder', async () => {
		onTestFailed(() => grab('recorder-failure-failed'));
		await openPipeline(session, 'ro');
		await pressRun(session, 'Start');
		// The system's own words come in the user's language (the suite runs again under de_DE and tr_TR); the
		// error's number does not.
		const prefix = `audio stream error: create ${take()}: `;
		const isReason = (shown: string | null | undefined) => !!shown && shown.startsWith(prefix) && shown.endsWith(' (os error 30)');
		let reason = '';
		await waitFor(async () => {
			reason = (await text(`${node('rec')} [data-testid="recording-error"]`)) ?? '';
			return isReason(reason);
		}, 'the recorder node to show its error');
		expect(await text(`${node('rec')} .status span`)).toBe('✕ failed');
		await waitFor(async () => (await text('[data-sonner-toast]'))?.includes(`Recording failed: ${reason}`) ?? false, 'the toast');
		// The speaker's branch plays on: the meter reads the server's sine.
		const level = async () => Number((await text(`${node('meter')} [data-testid="level-current"] .readout`))?.replace('\u2212', '-'));
		await waitFor(async () => (await level()) > -40, 'the sine on the level meter');
		await shot(session, 'recorder-failure-01-failed');

		// Past the start, the watchdog's per-second lines name no ring the failed recorder left behind.
		const settled = run.driver.output.length;
		const from = await runningSeconds();
		await waitFor(async () => (await runningSeconds()) >= from + 4, 'four seconds more of running time');
		expect(overrunLines(run.driver.output.slice(settled))).toEqual([]);
		expect(existsSync(take())).toBe(false);
		await pressRun(session, 'Stop');
		await shot(session, 'recorder-failure-02-stopped');
	});
});
