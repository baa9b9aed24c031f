// Rules every front-end source keeps. Text from the core, the account service or the update feed is shown as
// text: no component renders markup from a value ({@html}) and no code writes innerHTML. Pages, components and
// stores reach the core only through the facade: only the bridge, the facade and the page-test hooks (which may
// run any command) import invoke and listen. The taps' readings reach the panels through the meter feeds, which
// hand each reading to the panels of its node: no panel subscribes to a meter event itself. The library is typed
// through: no `any`, and every node panel's props name the node kind they draw.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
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

	it('reach the core through the facade', () => {
		const lib = import.meta.dirname;
		const allowed = [/^bridge\//, /^backend\//, /^testHooks\.ts$/];
		const offenders = files(join(lib, '..'))
			.filter((path) => !allowed.some((pattern) => pattern.test(relative(lib, path))))
			.filter((path) => /import\s*\{[^}]*\b(invoke|listen)\b[^}]*\}\s*from\s*'\$lib\/bridge'/.test(readFileSync(path, 'utf8')));
		expect(offenders).toEqual([]);
	});

	it('take the readings of the taps from the meter feeds', () => {
		const lib = import.meta.dirname;
		const offenders = files(join(lib, '..'))
			.filter((path) => !/^(backend\/|stores\/meters\.svelte\.ts$|testHooks\.ts$)/.test(relative(lib, path)))
			.filter((path) => /\bbackend\.(onMeter|onLufs|onGainReduction|onScope)\b/.test(readFileSync(path, 'utf8')));
		expect(offenders).toEqual([]);
	});

	it('give every command of the facade its result type', () => {
		const backend = join(import.meta.dirname, 'backend');
		const untyped = files(backend).flatMap((path) =>
			readFileSync(path, 'utf8')
				.split('\n')
				.filter((line) => /\binvoke\(/.test(line))
				.map((line) => `${relative(backend, path)}: ${line.trim()}`)
		);
		expect(untyped).toEqual([]);
	});

	it('type the library without any', () => {
		const lib = import.meta.dirname;
		// Comments and quoted texts may say "any"; code may not use it as a type.
		const code = (text: string) => text.replace(/\/\*[\s\S]*?\*\/|<!--[\s\S]*?-->|\/\/.*$/gm, '').replace(/'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g, "''");
		const anyType = /(?::|<|\bas|\||&|,|=)\s*any\b(?!-)|\bany\s*(?:\[\]|>|\|)/;
		const untypedNodeProps = /\bNodeProps\b(?!\s*<)/;
		const offenders = files(lib).flatMap((path) =>
			code(readFileSync(path, 'utf8'))
				.split('\n')
				.filter((line) => anyType.test(line) || (untypedNodeProps.test(line) && !/^\s*import\b/.test(line)))
				.map((line) => `${relative(lib, path)}: ${line.trim()}`)
		);
		expect(offenders).toEqual([]);
	});
});
