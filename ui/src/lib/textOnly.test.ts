// Text from the core, the account service or the update feed is shown as text: no component renders markup
// from a value ({@html}) and no code writes innerHTML.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

function files(folder: string): string[] {
	return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
		const path = join(folder, entry.name);
		if (entry.isDirectory()) return files(path);
		return /\.(svelte|ts)$/.test(entry.name) && !entry.name.endsWith('.test.ts') ? [path] : [];
	});
}

describe('front-end sources', () => {
	it('render no value as markup', () => {
		const sources = files(join(import.meta.dirname, '..'));
		expect(sources.length).toBeGreaterThan(20);
		const offenders = sources.filter((path) => /\{@html|\.innerHTML\s*=|insertAdjacentHTML|outerHTML\s*=/.test(readFileSync(path, 'utf8')));
		expect(offenders).toEqual([]);
	});
});
