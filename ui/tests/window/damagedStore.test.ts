// A damaged pipelines file in the application's real window: the program starts on a "pipelines.json" cut short in
// the middle of its second pipeline (as a disk error or a sync tool leaves it). The file is moved aside unchanged,
// the pipeline list says which file holds the old data and lists the whole pipeline read from it; closed and
// started again, the damaged copy is still the same bytes and nothing more was moved. Dismissing the notice leaves
// the copy where it is. Screenshots go to TESSEL_SCREENSHOT_DIR. CTest passes the program in TESSEL_APP.
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { app, grab, press, shot, startAppRun, startedSession, stopAppRun, textOf, type AppRun } from '../support/appWindow';
import { waitFor } from '../support/webDriver';

let run: AppRun;

const whole = { id: 'kept', name: 'Kept from the damage', nodes: [], edges: [], createdAt: 1, updatedAt: 2, version: 1 };
const damaged = Buffer.from(
	`{"pipeline:kept":${JSON.stringify(whole)},"pipelineScope:kept":{"organizationId":"__local__","teamId":"__local__"},` +
		`"pipeline:cut":{"id":"cut","name":"Cut sh`
);

beforeAll(async () => {
	if (!app) return;
	run = await startAppRun();
	writeFileSync(join(run.storeDir, 'pipelines.json'), damaged);
});

afterAll(() => stopAppRun(run, 'application-damaged-store.log'));

const copies = () => readdirSync(run.storeDir).filter((name) => name.startsWith('pipelines.json.damaged-'));

describe.skipIf(!app)('a damaged pipelines file', () => {
	it('survives every start byte for byte and the pipeline list says where it is', async () => {
		onTestFailed(() => grab('damaged-store-failed'));
		const session = await startedSession(run.driver);
		await session.waitBox('[data-testid="damaged-store"]');
		const shown = await waitFor(() => textOf(session, '[data-testid="damaged-file"]'), 'the damaged file named on the list');
		expect(copies()).toHaveLength(1);
		expect(shown).toBe(join(run.storeDir, copies()[0]));
		expect(readFileSync(shown!).equals(damaged)).toBe(true);
		await session.waitBox('[data-pipeline="kept"] .name', 'Kept from the damage');
		await shot(session, 'damaged-store-1-notice');

		// The start saved the scope: the store file is whole again and holds the recovered pipeline.
		const stored = JSON.parse(readFileSync(join(run.storeDir, 'pipelines.json'), 'utf8')) as Record<string, unknown>;
		expect(stored['pipeline:kept']).toEqual(whole);
		expect(stored).toHaveProperty('lastPipelineScope');

		await session.closeWindow();
		await session.end().catch(() => {});
		const again = await startedSession(run.driver);
		await again.waitBox('[data-pipeline="kept"] .name', 'Kept from the damage');
		expect(await waitFor(() => textOf(again, '[data-testid="damaged-file"]'), 'the notice after a new start')).toBe(shown);
		expect(copies()).toHaveLength(1);
		expect(readFileSync(shown!).equals(damaged)).toBe(true);

		await press(again, '[data-testid="damaged-store"] button', 'Dismiss');
		await waitFor(async () => (await textOf(again, '[data-testid="damaged-store"]')) === null, 'the notice to go');
		await shot(again, 'damaged-store-2-dismissed');
		expect(readFileSync(shown!).equals(damaged)).toBe(true);
		await again.closeWindow();
		await again.end().catch(() => {});
	});
});
