// Keeps a WebRTC node's profile and codec fields consistent: the dashboard-input profile always sends
// "pcm-i16", and the codec the user chose for collaborating is remembered in collaboratorCodec meanwhile.

export interface WebRtcProfileFields {
	profile: string;
	codec: string;
	collaboratorCodec: string;
}

interface WebRtcData {
	profile?: unknown;
	codec?: unknown;
	collaboratorCodec?: unknown;
}

const DASHBOARD_INPUT = 'dashboard-input';
const COLLABORATOR = 'collaborator';

const text = (value: unknown): string | undefined => (typeof value === 'string' && value !== '' ? value : undefined);

export function codecForProfile(profile: string, codec: string): string {
	return profile === DASHBOARD_INPUT ? 'pcm-i16' : codec;
}

function rememberedCodec(data: WebRtcData, profile: string): string {
	if (profile === DASHBOARD_INPUT) return text(data.collaboratorCodec) ?? 'opus';
	return text(data.codec) ?? text(data.collaboratorCodec) ?? 'opus';
}

export function switchWebRtcProfile(data: WebRtcData, profile: string): WebRtcProfileFields {
	const base = rememberedCodec(data, text(data.profile) ?? COLLABORATOR);
	return { profile, codec: codecForProfile(profile, base), collaboratorCodec: base };
}

export function normalizeWebRtcProfile(data: WebRtcData, dashboardInputAvailable: boolean): WebRtcProfileFields {
	const profile = text(data.profile) ?? COLLABORATOR;
	if (profile === DASHBOARD_INPUT && !dashboardInputAvailable) return switchWebRtcProfile(data, COLLABORATOR);
	const base = rememberedCodec(data, profile);
	return { profile, codec: codecForProfile(profile, text(data.codec) ?? base), collaboratorCodec: base };
}
