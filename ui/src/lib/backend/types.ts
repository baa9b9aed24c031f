// Records the core sends to the front-end (command replies and event payloads) as the front-end reads them.

export interface AuthUser {
	id: string;
	name?: string | null;
	email?: string | null;
	avatarUrl?: string | null;
}
export interface AuthOrganization {
	id: string;
	name: string;
	slug?: string;
}
export interface AuthTeam {
	id: string;
	name: string;
	role?: string;
}
export type AuthPhase = 'signed_out' | 'authorizing' | 'signed_in' | 'update_required' | 'error';
export interface AuthStatus {
	phase: AuthPhase;
	user?: AuthUser | null;
	organization?: AuthOrganization | null;
	teams: AuthTeam[];
	selectedTeamId?: string | null;
	errorCode?: string | null;
	message?: string | null;
	action?: { label: string; url: string } | null;
}

export interface AudioDeviceInfo {
	id: string;
	name: string;
	kind: string;
}
export interface DeviceFormat {
	sampleRate: number;
	channels: number;
	sampleFormat: string;
}
export interface DeviceVolume {
	scalar: number;
	db: number;
}
export interface AudioApplication {
	bundleId: string;
	name: string;
	icon?: string | null;
}
export interface CapturePermission {
	kind: string;
	state: string;
}

export type AudioStateEvent =
	| { kind: 'started'; pipelineId: string }
	| { kind: 'stopped' }
	| { kind: 'error'; message: string };

export interface GraphSpec {
	nodes: unknown[];
	edges: unknown[];
}
