// The workspace scope a pipeline belongs to: an organisation id with a team id from the sign-in state, or the
// local scope before any team was loaded.

export interface WorkspaceScope {
	organizationId: string;
	teamId: string;
}

export const LOCAL_SCOPE: Readonly<WorkspaceScope> = Object.freeze({ organizationId: '__local__', teamId: '__local__' });

/** The value as a scope (trimmed ids), or null unless it is an object with two non-blank text ids. */
export function readScope(value: unknown): WorkspaceScope | null {
	if (typeof value !== 'object' || value === null) return null;
	const { organizationId, teamId } = value as Record<string, unknown>;
	if (typeof organizationId !== 'string' || typeof teamId !== 'string') return null;
	const org = organizationId.trim();
	const team = teamId.trim();
	return org && team ? { organizationId: org, teamId: team } : null;
}

export function sameScope(a: WorkspaceScope | null | undefined, b: WorkspaceScope | null | undefined): boolean {
	return !!a && !!b && a.organizationId === b.organizationId && a.teamId === b.teamId;
}
