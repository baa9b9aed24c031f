// Release notes read line by line, and the inline forms in their order of preference.
import { describe, expect, it } from 'vitest';
import { parseInline, parseReleaseNotes } from './releaseNotes';

describe('parseReleaseNotes', () => {
	it('reads headings, lists, code blocks and paragraphs line by line', () => {
		const notes = [
			'## What changed',
			'- first',
			'* second',
			'1. one',
			'2) two',
			'',
			'Plain line',
			'```',
			'  kept as is',
			'# not a heading',
			'```',
			'+ after code',
			'```',
			'left open'
		].join('\r\n');
		expect(parseReleaseNotes(notes)).toEqual([
			{ kind: 'heading', inlines: [{ kind: 'text', text: 'What changed' }] },
			{ kind: 'list', ordered: false, items: [[{ kind: 'text', text: 'first' }], [{ kind: 'text', text: 'second' }]] },
			{ kind: 'list', ordered: true, items: [[{ kind: 'text', text: 'one' }], [{ kind: 'text', text: 'two' }]] },
			{ kind: 'paragraph', inlines: [{ kind: 'text', text: 'Plain line' }] },
			{ kind: 'code', text: '  kept as is\n# not a heading' },
			{ kind: 'list', ordered: false, items: [[{ kind: 'text', text: 'after code' }]] },
			{ kind: 'code', text: 'left open' }
		]);
	});

	it('ends a list at a blank line, a heading or a paragraph', () => {
		const kinds = (notes: string) => parseReleaseNotes(notes).map((b) => (b.kind === 'list' ? `list${b.items.length}` : b.kind));
		expect(kinds('- a\n\n- b')).toEqual(['list1', 'list1']);
		expect(kinds('- a\n# H\n- b')).toEqual(['list1', 'heading', 'list1']);
		expect(kinds('- a\ntext\n- b')).toEqual(['list1', 'paragraph', 'list1']);
		expect(kinds('- a\n  - b')).toEqual(['list2']);
		expect(kinds('#no space')).toEqual(['paragraph']);
		expect(kinds('####### seven')).toEqual(['paragraph']);
	});
});

describe('parseInline', () => {
	const cases: [string, unknown[]][] = [
		['use `a*b*c` now', [{ kind: 'text', text: 'use ' }, { kind: 'code', text: 'a*b*c' }, { kind: 'text', text: ' now' }]],
		['**bold** and *em*', [{ kind: 'strong', text: 'bold' }, { kind: 'text', text: ' and ' }, { kind: 'em', text: 'em' }]],
		['see [docs](https://qova.app/docs)', [{ kind: 'text', text: 'see ' }, { kind: 'link', text: 'docs', url: 'https://qova.app/docs' }]],
		['(https://qova.app/x) <http://a.b/c>', [
			{ kind: 'text', text: '(' },
			{ kind: 'link', text: 'https://qova.app/x', url: 'https://qova.app/x' },
			{ kind: 'text', text: ') <' },
			{ kind: 'link', text: 'http://a.b/c>', url: 'http://a.b/c>' }
		]],
		['[bad](javascript:alert(1)) *unclosed', [{ kind: 'text', text: '[bad](javascript:alert(1)) *unclosed' }]],
		['', []]
	];
	it.each(cases)('%s', (line, expected) => {
		expect(parseInline(line)).toEqual(expected);
	});
});
