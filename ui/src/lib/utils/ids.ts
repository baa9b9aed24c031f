// Random collision-resistant text ids for what the front-end makes (pipelines, nodes, cables, presets, virtual
// devices, modals): 24 characters, a lower-case letter then 23 lower-case base-36 digits, every one drawn
// uniformly from the platform's cryptographic generator (about 123 bits).
const DIGITS = '0123456789abcdefghijklmnopqrstuvwxyz';
export const ID_LENGTH = 24;

/** A new id. */
export function createId(): string {
	let id = '';
	while (id.length < ID_LENGTH) {
		for (const byte of crypto.getRandomValues(new Uint8Array(ID_LENGTH * 2))) {
			// The letter from 26 choices, the digits from 36: a byte at or past the last whole multiple is drawn
			// again, so every character is equally likely.
			const choices = id.length === 0 ? 26 : 36;
			if (byte >= 256 - (256 % choices)) continue;
			id += DIGITS[(id.length === 0 ? 10 : 0) + (byte % choices)];
			if (id.length === ID_LENGTH) break;
		}
	}
	return id;
}
