// The WebRTC room password as the signalling service expects it: SHA-256 of the UTF-8 bytes, lower-case hex.
// An empty password travels as an empty hash. Needs a secure context (the shell's scheme is one).

export async function webrtcHashPassword(password: string | null | undefined): Promise<string> {
	if (!password) return '';
	const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(password));
	return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
}
