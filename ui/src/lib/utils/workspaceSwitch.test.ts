// Following the signed-in team into the pipeline workspace: stop, leave the editor, switch; an overtaken run
// stops before navigating or switching; failures go to the caller's record.
import { describe, expect, it, vi } from 'vitest';
import type { WorkspaceScope } from '$lib/utils/workspaceScope';
import { createWorkspaceSwitch, scopeOfStatus } from './workspaceSwitch';

const T = { organizationId: 'o', teamId: 't' };
const U = { organizationId: 'o', teamId: 'u' };

function setup(path = '/pipelines/p1', running = true) {
	const log: string[] = [];
	let release: () => void = () => {};
	const deps = {
		pipelineStore: {
			initialized: true,
			scope: { organizationId: 'o', teamId: 'old' } as WorkspaceScope,
			switchScope: vi.fn(async (scope: WorkspaceScope) => void log.push(`switch ${scope.teamId}`))
		},
		audioEngine: {
			isRunning: running,
			deactivatePipeline: vi.fn(async () => {
				log.push('stop');
				// The first stop waits until the test lets it finish.
				await new Promise<void>((resolve) => (release = resolve));
			})
		},
		currentPath: () => path,
		navigate: vi.fn(async (to: string) => void log.push(`go ${to}`)),
		recordError: vi.fn()
	};
	return { deps, log, release: () => release() };
}

describe('workspace switch', () => {
	it('stops the pipeline, leaves the editor and switches', async () => {
		const { deps, log, release } = setup();
		const run = createWorkspaceSwitch(deps)(T);
		await vi.waitFor(() => expect(log).toEqual(['stop']));
		release();
		await run;
		expect(log).toEqual(['stop', 'go /', 'switch t']);
	});

	it('lets only the newest of two quick changes navigate and switch', async () => {
		const { deps, log, release } = setup();
		const switchTo = createWorkspaceSwitch(deps);
		const older = switchTo(T);
		await vi.waitFor(() => expect(log).toEqual(['stop']));
		deps.audioEngine.isRunning = false;
		await switchTo(U);
		release();
		await older;
		expect(log).toEqual(['stop', 'go /', 'switch u']);
	});

	it('does nothing for no scope or the loaded scope, and records a failure', async () => {
		const { deps } = setup('/', false);
		const switchTo = createWorkspaceSwitch(deps);
		await switchTo(null);
		await switchTo({ organizationId: 'o', teamId: 'old' });
		expect(deps.pipelineStore.switchScope).not.toHaveBeenCalled();
		deps.pipelineStore.switchScope.mockRejectedValueOnce('store unavailable');
		await switchTo(T);
		expect(deps.recordError).toHaveBeenCalledWith('store unavailable');
	});

	it('takes the scope from a sign-in state only when both ids are known', () => {
		expect(scopeOfStatus({ organization: { id: 'o' }, selectedTeamId: 't' })).toEqual(T);
		expect(scopeOfStatus({ organization: { id: 'o' } })).toBeNull();
		expect(scopeOfStatus({ selectedTeamId: 't' })).toBeNull();
	});
});
