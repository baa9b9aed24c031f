import { afterEach, describe, expect, it, vi } from 'vitest';
import { createId } from './ids';

describe('createId', () => {
	afterEach(() => vi.restoreAllMocks());

	it('makes 24 characters, a letter then lower-case letters and digits, none repeated in 10,000', () => {
		const ids = Array.from({ length: 10_000 }, createId);
		for (const id of ids) expect(id).toMatch(/^[a-z][a-z0-9]{23}$/);
		expect(new Set(ids).size).toBe(ids.length);
	});

	it('uses every letter first and every digit after', () => {
		const first = new Set<string>();
		const rest = new Set<string>();
		for (let i = 0; i < 2_000; i++) {
			const id = createId();
			first.add(id[0]);
			for (const c of id.slice(1)) rest.add(c);
		}
		expect(first.size).toBe(26);
		expect(rest.size).toBe(36);
	});

	it('draws again for bytes past the last whole multiple of the choices', () => {
		// 255 is past 26 x 9 = 234 and 36 x 7 = 252 (taken modulo, it would favour the first letters and digits);
		// 1 gives "b" first and "1" after.
		const bytes = [255, 1, 255, ...Array(46).fill(1)];
		vi.spyOn(crypto, 'getRandomValues').mockImplementation(<T extends ArrayBufferView | null>(array: T): T => {
			(array as unknown as Uint8Array).set(bytes.splice(0, (array as unknown as Uint8Array).length));
			return array;
		});
		expect(createId()).toBe('b' + '1'.repeat(23));
	});
});
