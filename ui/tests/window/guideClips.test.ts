// The Guide's clips in the real window: the page opened from the sidebar as a person does, and each of its four
// videos loading from the application's own scheme and playing (its time moving on). Screenshots go to
// TESSEL_SCREENSHOT_DIR; CTest passes the program in TESSEL_APP.
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { app, grab, press, shot, startAppRun, startedSession, stopAppRun, type AppRun } from '../support/appWindow';
import { waitFor, type Session } from '../support/webDriver';

let run: AppRun;
let session: Session;

beforeAll(async () => {
	if (!app) return;
	run = await startAppRun();
	session = await startedSession(run.driver);
});

afterAll(async () => {
	await session?.closeWindow().catch(() => {});
	await session?.end().catch(() => {});
	await stopAppRun(run, 'application-guide.log');
});

interface Clip {
	src: string;
	clip: string | undefined;
	networkState: number;
	readyState: number;
	time: number;
	error: number | null;
}

const clips = () =>
	session.execute<Clip[]>(
		`return [...document.querySelectorAll('.guide video')].map((v) => ({ src: v.currentSrc, clip: v.dataset.clip, networkState: v.networkState, readyState: v.readyState, time: v.currentTime, error: v.error ? v.error.code : null }));`
	);

describe.skipIf(!app)('the Guide in the real window', () => {
	it('plays its four clips', async () => {
		onTestFailed(async () => {
			process.stderr.write(`guide clips: ${JSON.stringify(await clips().catch(() => []))}\n`);
			grab('guide-failed');
		});
		await session.waitBox('h1.page-title', 'Pipelines');
		await press(session, 'a', 'Guide');
		await session.waitBox('.guide h1', 'Guide');
		await waitFor(async () => (await clips()).length === 4, 'the four clips on the page');
		const first = await waitFor(async () => {
			const now = await clips();
			return now.every((c) => c.readyState >= 2 && c.error === null) ? now : null;
		}, 'every clip to load its first frames');
		await waitFor(async () => (await clips()).every((c, i) => c.time > first[i].time), 'every clip to play on');
		const now = await clips();
		expect(now.map((c) => c.clip)).toEqual(
			['alt_connect', 'ctrl_copy_paste', 'shift_select', 'shift_delete_edges'].map((name) => expect.stringMatching(new RegExp(`^/wiki/${name}\\.(mp4|webm)$`)))
		);
		await shot(session, 'guide-01-clips-playing');
	});
});
