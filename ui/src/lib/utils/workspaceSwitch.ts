// Follows the signed-in organisation and team into the pipeline workspace: stops a running pipeline, leaves an
// editor route for "/", then switches the pipeline store's scope. Runs are numbered; a run overtaken by a newer
// one stops before navigating or switching. Used by the root layout.
import { errorText } from '$lib/utils/errorText';
import { sameScope, type WorkspaceScope } from '$lib/utils/workspaceScope';

export interface WorkspaceSwitchDeps {
	pipelineStore: { initialized: boolean; scope: WorkspaceScope; switchScope(scope: WorkspaceScope): Promise<void> };
	audioEngine: { isRunning: boolean; deactivatePipeline(): Promise<void> };
	currentPath(): string;
	navigate(path: string): Promise<void>;
	recordError(message: string): void;
}

/** The workspace scope of a sign-in state: both ids known, else none. */
export function scopeOfStatus(status: { organization?: { id?: string } | null; selectedTeamId?: string | null }): WorkspaceScope | null {
	const organizationId = status.organization?.id;
	const teamId = status.selectedTeamId;
	return organizationId && teamId ? { organizationId, teamId } : null;
}

export function createWorkspaceSwitch(deps: WorkspaceSwitchDeps): (scope: WorkspaceScope | null) => Promise<void> {
	let generation = 0;
	return async (scope) => {
		if (!scope) return;
		const run = ++generation;
		try {
			if (deps.pipelineStore.initialized && sameScope(deps.pipelineStore.scope, scope)) return;
			if (deps.audioEngine.isRunning) await deps.audioEngine.deactivatePipeline();
			if (run === generation && deps.currentPath().startsWith('/pipelines/')) await deps.navigate('/');
			if (run === generation) await deps.pipelineStore.switchScope(scope);
		} catch (error) {
			deps.recordError(errorText(error));
		}
	};
}
