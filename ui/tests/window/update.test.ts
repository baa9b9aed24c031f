// A packaged Qova Tessel updates itself in its real window. Three test builds of the real program (the project's
// version, the next patch version, and the one after that ends at once when started: TESSEL_UPDATE_OLD_APP,
// TESSEL_UPDATE_NEW_APP and TESSEL_UPDATE_BROKEN_APP) are packaged by scripts/package over the build tree
// (TESSEL_BUILD_DIR) and signed with a minisign key made here; the older one is installed by its own
// bin/qova-tessel-install into the run's private data folder and started through "current", its updater pointed at
// a loopback HTTPS service of this suite (feed, archives and the repository's releases, trusted through the test CA
// of the loopback HTTPS server program, TESSEL_HTTPS_TEST_SERVER) and at this key. At launch it offers the newer
// version with the notes of its release (which the program, not the page, read); a tampered archive and one signed
// by another key are refused with "The signature verification failed", and the older package's genuine archive
// offered as the newer version is refused for the version its signature names; the installed version keeps
// running; the release that cannot start is installed, started three times by the restart without anyone's help,
// and rolled back to the older version, which says so; the genuine archive downloads with its progress, is
// installed, and the program restarts into the new version, which is confirmed once its window is up. Screenshots
// go to TESSEL_SCREENSHOT_DIR.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { clickAt, grab, press, shot, startAppRun, startedSession, stopAppRun, windowOrigin, xdotool, type AppRun, type Point } from '../support/appWindow';
import { centre, waitFor, type Session } from '../support/webDriver';

const oldProgram = process.env.TESSEL_UPDATE_OLD_APP;
const newProgram = process.env.TESSEL_UPDATE_NEW_APP;
const brokenProgram = process.env.TESSEL_UPDATE_BROKEN_APP;
const buildDir = process.env.TESSEL_BUILD_DIR;
const httpsServerProgram = process.env.TESSEL_HTTPS_TEST_SERVER;
const ready = !!(oldProgram && newProgram && brokenProgram && buildDir && httpsServerProgram);
const repo = resolve(process.cwd(), '..'); // CTest runs the suite in ui/
const NOTES = '## From the feed\n\n- Only when the release cannot be read.';
const RELEASE_NOTES = '\n## What changed\n\n- Cables keep their colour after an undo.\n- **Faster** start-up.\n';
const RELEASES_PATH = '/repos/maker/tessel/releases';

interface Package {
	version: string;
	archive: string;
	/** The feed's form of the archive's signature: base64 of its ".minisig" file. */
	signature: string;
}

/** What the feed offers: the archive's bytes under its address and the signature it lists. */
interface Offer {
	version: string;
	bytes: Buffer;
	signature: string;
}

let work: string;
let run: AppRun;
let session: Session;
let certificates: { stop: () => void; ca: string; cert: string; key: string };
let feed: Server;
let offer: Offer;
let feedRequests = 0;
let releaseRequests: { url: string; agent: string; accept: string }[] = [];
let installRoot: string;
let older: Package;
let newer: Package;
let broken: Package;
let otherKey: string;
let pid: number;

const base64File = (file: string) => readFileSync(file).toString('base64');

function makeKey(name: string): string {
	execFileSync('minisign', ['-G', '-W', '-p', join(work, `${name}.pub`), '-s', join(work, `${name}.sec`)], { stdio: 'ignore' });
	return join(work, `${name}.sec`);
}

function makePackage(program: string, key: string): Package {
	const lines = execFileSync('bash', [join(repo, 'scripts/package'), '--build-dir', buildDir!, '--program', program, '--key', key, '--out', join(work, 'dist')])
		.toString()
		.trim()
		.split('\n');
	const archive = lines.find((line) => line.endsWith('.tar.gz'))!;
	const version = /qova-tessel-([0-9.]+)-linux-/.exec(archive)![1];
	return { version, archive, signature: base64File(`${archive}.minisig`) };
}

/** The loopback HTTPS server program, for its test CA and a server certificate signed by it. */
async function startCertificates(): Promise<typeof certificates> {
	const child = spawn(httpsServerProgram!, [], { stdio: ['pipe', 'pipe', 'inherit'] });
	const first = await new Promise<string>((done, fail) => {
		const timer = setTimeout(() => fail(new Error('the loopback HTTPS server did not answer')), 20_000);
		createInterface({ input: child.stdout! }).once('line', (line) => {
			clearTimeout(timer);
			done(line);
		});
	});
	const hello = JSON.parse(first) as { ca: string; cert: string; key: string };
	return { ...hello, stop: () => child.stdin!.end() };
}

/**
 * The feed: its manifest at /v1/feed/tessel/latest.json lists the offer for "linux-x86_64"; the archive comes in 40
 * pieces over about four seconds with its length announced, so the download's progress can be seen; the
 * repository's release of the offered version holds its notes.
 */
async function startFeed(): Promise<Server> {
	const server = createServer({ cert: readFileSync(certificates.cert), key: readFileSync(certificates.key) }, (request, response) => {
		const origin = `https://127.0.0.1:${(server.address() as AddressInfo).port}`;
		if (request.url === '/v1/feed/tessel/latest.json') {
			feedRequests++;
			const manifest = {
				version: offer.version,
				notes: NOTES,
				pub_date: '2026-12-19T00:00:00Z',
				platforms: { 'linux-x86_64': { url: `${origin}/releases/qova-tessel-${offer.version}-linux-x86_64.tar.gz`, signature: offer.signature } }
			};
			response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(manifest));
			return;
		}
		if (request.url === `${RELEASES_PATH}/tags/v${offer.version}`) {
			releaseRequests.push({ url: request.url, agent: String(request.headers['user-agent']), accept: String(request.headers.accept) });
			response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ tag_name: `v${offer.version}`, body: RELEASE_NOTES }));
			return;
		}
		if (request.url?.startsWith('/releases/')) {
			const bytes = offer.bytes;
			response.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': String(bytes.length) });
			const piece = Math.ceil(bytes.length / 40);
			let at = 0;
			const timer = setInterval(() => {
				if (response.destroyed) return clearInterval(timer);
				response.write(bytes.subarray(at, at + piece));
				at += piece;
				if (at >= bytes.length) {
					clearInterval(timer);
					response.end();
				}
			}, 100);
			return;
		}
		response.writeHead(404).end('not found');
	});
	await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
	return server;
}

/** The running application's process: the one whose program lies in the install's versions folder. */
function installedProcesses(): { pid: number; program: string }[] {
	const found: { pid: number; program: string }[] = [];
	for (const name of readdirSync('/proc')) {
		if (!/^\d+$/.test(name)) continue;
		try {
			const program = readlinkSync(`/proc/${name}/exe`);
			if (program.startsWith(join(installRoot, 'versions'))) found.push({ pid: Number(name), program });
		} catch {
			// another user's process, or one that has just ended
		}
	}
	return found;
}

const programOf = (version: string) => join(installRoot, 'versions', version, 'bin/qova-tessel');
const currentTarget = () => readlinkSync(join(installRoot, 'current'));
const versions = () => readdirSync(join(installRoot, 'versions')).sort();
const installState = () => JSON.parse(readFileSync(join(installRoot, 'install-state.json'), 'utf8'));
const crashLog = () => join(run.home, 'data', 'app.qova.tessel', 'logs', 'crashes.jsonl');
/** What the crash log holds: the page has taken its records when it is empty (the program keeps it open). */
const crashRecords = () => (existsSync(crashLog()) ? readFileSync(crashLog(), 'utf8') : '');
const startLog = () => join(work, 'broken-starts.log');
const dialogText = () => session.execute<string>(`return document.querySelector('[role="dialog"]')?.textContent ?? '';`);

async function waitForDialog(title: string, timeout = 30_000): Promise<string> {
	return waitFor(async () => {
		const text = await dialogText();
		return text.includes(title) ? text : null;
	}, `the update dialog "${title}"`, timeout);
}

/**
 * The header menu's "Check for Updates…", on the guide page (which has the header); answers where the guide's link,
 * the menu button and the menu's About entry lay.
 */
async function checkFromMenu(): Promise<{ guide: Point; menu: Point; about: Point }> {
	const guide = centre(await session.waitBox('a[href="/wiki"]'));
	await clickAt(session, guide);
	const menu = centre(await session.waitBox('button[aria-label="Menu"]'));
	await clickAt(session, menu);
	const about = centre(await session.waitBox('[role="menuitem"]', 'About Qova Tessel'));
	await press(session, '[role="menuitem"]', 'Check for Updates…');
	return { guide, menu, about };
}

/** The installed version still runs and is still what "current" names; nothing of the attempt is left behind. */
async function expectOlderStillInstalled(): Promise<void> {
	expect(currentTarget()).toBe(`versions/${older.version}`);
	expect(versions()).toEqual([older.version]);
	expect(readdirSync(installRoot).sort()).toEqual(['current', 'install-state.json', 'versions']);
	expect(installState()).toEqual({ good: older.version });
	expect(installedProcesses()).toEqual([{ pid, program: programOf(older.version) }]);
	expect(await session.execute<string>(`return document.readyState;`)).toBe('complete');
}

/** Install & restart on an offer that must be refused: the failure is shown and the installed version keeps running. */
async function installAndExpectRefusal(screenshot: string, failure = 'The signature verification failed'): Promise<void> {
	await press(session, '[role="dialog"] button', 'Install & restart');
	const text = await waitForDialog('Update failed', 60_000);
	expect(text).toContain(failure);
	await shot(session, screenshot);
	await expectOlderStillInstalled();
	await press(session, '[role="dialog"] button', 'Dismiss');
}

beforeAll(async () => {
	if (!ready) return;
	work = mkdtempSync(join(tmpdir(), 'tessel-update-'));
	const key = makeKey('release');
	otherKey = makeKey('other');
	older = makePackage(oldProgram!, key);
	newer = makePackage(newProgram!, key);
	broken = makePackage(brokenProgram!, key);
	certificates = await startCertificates();
	feed = await startFeed();
	const origin = `https://127.0.0.1:${(feed.address() as AddressInfo).port}`;
	const feedAddress = `${origin}/v1/feed/tessel/latest.json`;
	run = await startAppRun({
		env: {
			TESSEL_TEST_UPDATE_FEED: feedAddress,
			TESSEL_TEST_UPDATE_CA: certificates.ca,
			TESSEL_TEST_UPDATE_KEY: base64File(join(work, 'release.pub')),
			TESSEL_TEST_UPDATE_RELEASES: `${origin}${RELEASES_PATH}`,
			TESSEL_TEST_START_LOG: join(work, 'broken-starts.log')
		}
	});
	// The older package unpacked where a download would be, and installed by its own installer.
	const unpacked = join(work, 'unpacked');
	mkdirSync(unpacked);
	execFileSync('tar', ['-xzf', older.archive, '-C', unpacked]);
	const data = join(run.home, 'data');
	execFileSync('bash', [join(unpacked, `qova-tessel-${older.version}`, 'bin/qova-tessel-install')], { env: { ...process.env, HOME: run.home, XDG_DATA_HOME: data } });
	installRoot = realpathSync(join(data, 'app.qova.tessel', 'install'));
}, 600_000);

afterAll(async () => {
	await stopAppRun(run, 'update-application.log');
	// The restarted program is no child of the driver's any more: it is ended here.
	for (const process_ of installRoot ? installedProcesses() : []) process.kill(process_.pid, 'SIGTERM');
	await waitFor(async () => (installRoot ? installedProcesses().length === 0 : true), 'the installed program to end', 20_000).catch(() => undefined);
	feed?.close();
	certificates?.stop();
	if (work) rmSync(work, { recursive: true, force: true });
});

describe.skipIf(!ready)('a packaged build updating itself in its real window', () => {
	it('is installed from its package and offers the newer version with its release notes at launch', async () => {
		onTestFailed(() => grab('update-failure-launch'));
		expect(older.version).not.toBe(newer.version);
		expect(currentTarget()).toBe(`versions/${older.version}`);
		expect(execFileSync(join(installRoot, 'current/bin/qova-tessel'), ['--version']).toString().trim()).toBe(`qova-tessel ${older.version}`);
		// The first offer: the newer package's signature over bytes changed after signing.
		const tampered = Buffer.from(readFileSync(newer.archive));
		tampered[Math.floor(tampered.length / 2)] ^= 0x55;
		offer = { version: newer.version, bytes: tampered, signature: newer.signature };

		session = await startedSession(run.driver, join(installRoot, 'current/bin/qova-tessel'));
		const processes = installedProcesses();
		expect(processes.map((p) => p.program)).toEqual([programOf(older.version)]);
		pid = processes[0].pid;
		const text = await waitForDialog('Update available');
		expect(text).toContain(`v${newer.version}`);
		expect(text).toContain('A new version is ready to install.');
		expect(text).toContain('What changed');
		expect(text).toContain('Cables keep their colour after an undo.');
		expect(text).not.toContain('From the feed');
		// The program read them (its user agent), as the repository's JSON.
		expect(releaseRequests).toContainEqual({ url: `${RELEASES_PATH}/tags/v${newer.version}`, agent: `qova-tessel/${older.version}`, accept: 'application/vnd.github+json' });
		// Its window is up: the older version is the one to go back to.
		await waitFor(async () => installState().good === older.version, 'the installed version to be confirmed', 10_000);
		await shot(session, 'update-available');
	});

	it('refuses a tampered archive and keeps the installed version running', async () => {
		onTestFailed(() => grab('update-failure-tampered'));
		await installAndExpectRefusal('update-refused-tampered');
	});

	it('refuses an archive signed by another key, checked for from the header menu', async () => {
		onTestFailed(() => grab('update-failure-other-key'));
		const other = join(work, 'other-key.minisig');
		copyFileSync(newer.archive, join(work, 'other.tar.gz'));
		execFileSync('minisign', ['-S', '-s', otherKey, '-m', join(work, 'other.tar.gz'), '-x', other], { stdio: 'ignore' });
		offer = { version: newer.version, bytes: readFileSync(newer.archive), signature: base64File(other) };
		const before = feedRequests;
		await checkFromMenu();
		await waitForDialog('Update available');
		expect(feedRequests).toBe(before + 1);
		await installAndExpectRefusal('update-refused-other-key');
	});

	it('refuses the genuinely signed older archive offered as the newer version', async () => {
		onTestFailed(() => grab('update-failure-replayed'));
		offer = { version: newer.version, bytes: readFileSync(older.archive), signature: older.signature };
		await checkFromMenu();
		await waitForDialog('Update available');
		const olderName = `qova-tessel-${older.version}-linux-x86_64.tar.gz`;
		await installAndExpectRefusal(
			'update-refused-replayed',
			`The update archive was refused: it is signed as "qova-tessel ${older.version} linux-x86_64 ${olderName}", not as version ${newer.version} in qova-tessel-${newer.version}-linux-x86_64.tar.gz`
		);
	});

	it('rolls a release that cannot start back after three starts, without anyone doing anything, and says so', async () => {
		onTestFailed(() => grab('update-failure-rollback'));
		offer = { version: broken.version, bytes: readFileSync(broken.archive), signature: broken.signature };
		await checkFromMenu();
		await waitForDialog('Update available');
		await press(session, '[role="dialog"] button', 'Install & restart');
		// The restart runs the older program again, which starts the new one; that ends at once, three times; then
		// "current" names the older version again and it starts in the same process, its page taking the record
		// of the rollback from the crash log, and its window comes up.
		const starts = () => (existsSync(startLog()) ? readFileSync(startLog(), 'utf8') : '');
		await waitFor(async () => {
			try {
				return starts().split('\n').length > 3 && currentTarget() === `versions/${older.version}` && crashRecords() === '' && installState().rolledBack === undefined && (windowOrigin(), true);
			} catch {
				return false;
			}
		}, 'the rollback to the older version', 120_000);
		grab('update-rolled-back');
		expect(starts()).toBe(`${broken.version} started (watched)\n`.repeat(3));
		expect(installState()).toEqual({ good: older.version });
		// The check at launch of the rolled-back start does not offer it again.
		expect(JSON.parse(readFileSync(join(run.storeDir, 'updater_prefs.json'), 'utf8'))).toEqual({ skippedVersion: broken.version });
		expect(versions()).toEqual([older.version, broken.version].sort());
		expect(installedProcesses()).toEqual([{ pid, program: programOf(older.version) }]);

		// A fresh session of the older version for the install that follows; its launch check is put off.
		process.kill(pid, 'SIGTERM');
		await waitFor(async () => installedProcesses().length === 0, 'the rolled-back program to end', 20_000);
		await run.driver.request('DELETE', `/session/${session.id}`).catch(() => undefined);
		offer = { version: newer.version, bytes: readFileSync(newer.archive), signature: newer.signature };
		session = await startedSession(run.driver, join(installRoot, 'current/bin/qova-tessel'));
		pid = installedProcesses()[0].pid;
		await waitForDialog('Update available');
		await press(session, '[role="dialog"] button', 'Later');
	}, 300_000);

	it('downloads the genuine archive with its progress, installs it and restarts into the new version', async () => {
		onTestFailed(() => grab('update-failure-install'));
		offer = { version: newer.version, bytes: readFileSync(newer.archive), signature: newer.signature };
		// Where the guide's link, the header's menu and its About entry lie: the restarted window has no driver, so its
		// About dialog is opened with the X pointer alone.
		const places = await checkFromMenu();
		await waitForDialog('Update available');
		await press(session, '[role="dialog"] button', 'Install & restart');
		const progress = await waitFor(async () => {
			const text = await dialogText();
			const percent = /(\d+)%/.exec(text);
			return text.includes('Downloading update') && percent && Number(percent[1]) > 0 ? text : null;
		}, 'the download to show its progress', 30_000);
		expect(progress).toMatch(/MB of [0-9.]+ MB/);
		await shot(session, 'update-downloading');

		const launchChecks = feedRequests;
		// The restart runs the older program again, which starts the new version's and ends once its window is up;
		// its page has made its launch check.
		await waitFor(async () => {
			const processes = installedProcesses();
			return processes.length === 1 && processes[0].pid !== pid && processes[0].program === programOf(newer.version);
		}, 'the program to restart into the new version', 120_000);
		await waitFor(async () => feedRequests > launchChecks, 'the restarted program to check the feed at launch', 60_000);
		await waitFor(async () => {
			try {
				windowOrigin();
				return true;
			} catch {
				return false;
			}
		}, 'the restarted main window', 30_000);
		grab('update-restarted');

		expect(currentTarget()).toBe(`versions/${newer.version}`);
		expect(versions()).toEqual([older.version, newer.version].sort());
		expect(readdirSync(installRoot).sort()).toEqual(['current', 'install-state.json', 'versions']);
		expect(installState()).toEqual({ good: newer.version });
		expect(execFileSync(join(installRoot, 'current/bin/qova-tessel'), ['--version']).toString().trim()).toBe(`qova-tessel ${newer.version}`);

		// The restarted window tells its version in its About dialog.
		const origin = windowOrigin();
		const at = (p: Point) => [String(origin.x + p.x), String(origin.y + p.y)];
		const click = (p: Point, settle: string) => ['mousemove', ...at(p), 'sleep', '0.1', 'click', '1', 'sleep', settle];
		xdotool([...click(places.guide, '1.5'), ...click(places.menu, '0.5'), ...click(places.about, '1')]);
		grab('update-restarted-about');
	}, 300_000);
});
