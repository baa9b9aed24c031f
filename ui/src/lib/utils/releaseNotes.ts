// Release notes as the update dialog shows them: a small subset of Markdown read line by line (headings, lists,
// code blocks, paragraphs) with inline code, strong, emphasis, links and bare web addresses. Nothing is
// interpreted as HTML: the dialog renders the parts as text and links as buttons.

export type NoteInline =
	| { kind: 'text'; text: string }
	| { kind: 'code'; text: string }
	| { kind: 'strong'; text: string }
	| { kind: 'em'; text: string }
	| { kind: 'link'; text: string; url: string };

export type NoteBlock =
	| { kind: 'heading'; inlines: NoteInline[] }
	| { kind: 'paragraph'; inlines: NoteInline[] }
	| { kind: 'list'; ordered: boolean; items: NoteInline[][] }
	| { kind: 'code'; text: string };

// The inline forms in their order of preference at one position.
const INLINE_FORMS: { pattern: RegExp; make: (m: RegExpExecArray) => NoteInline }[] = [
	{ pattern: /`([^`]+)`/y, make: (m) => ({ kind: 'code', text: m[1] }) },
	{ pattern: /\*\*(.+?)\*\*/y, make: (m) => ({ kind: 'strong', text: m[1] }) },
	{ pattern: /\*([^*\n]+)\*/y, make: (m) => ({ kind: 'em', text: m[1] }) },
	{ pattern: /\[([^\]]*)\]\((https?:\/\/[^\s)]+)\)/y, make: (m) => ({ kind: 'link', text: m[1], url: m[2] }) },
	{ pattern: /https?:\/\/[^\s<)]+/y, make: (m) => ({ kind: 'link', text: m[0], url: m[0] }) }
];

/** The inline runs of one line, left to right; everything between the forms is plain text. */
export function parseInline(line: string): NoteInline[] {
	const out: NoteInline[] = [];
	let plain = '';
	let at = 0;
	outer: while (at < line.length) {
		for (const form of INLINE_FORMS) {
			form.pattern.lastIndex = at;
			const match = form.pattern.exec(line);
			if (match) {
				if (plain) out.push({ kind: 'text', text: plain });
				plain = '';
				out.push(form.make(match));
				at += match[0].length;
				continue outer;
			}
		}
		plain += line[at];
		at += 1;
	}
	if (plain) out.push({ kind: 'text', text: plain });
	return out;
}

const HEADING = /^#{1,6}\s+(.*)$/;
const UNORDERED = /^\s*[-*+]\s+(.*)$/;
const ORDERED = /^\s*\d+[.)]\s+(.*)$/;

export function parseReleaseNotes(notes: string): NoteBlock[] {
	const blocks: NoteBlock[] = [];
	let list: Extract<NoteBlock, { kind: 'list' }> | null = null;
	let code: string[] | null = null;
	for (const line of notes.replace(/\r\n/g, '\n').split('\n')) {
		if (line.trimStart().startsWith('```')) {
			list = null;
			if (code) {
				blocks.push({ kind: 'code', text: code.join('\n') });
				code = null;
			} else {
				code = [];
			}
			continue;
		}
		if (code) {
			code.push(line);
			continue;
		}
		const heading = HEADING.exec(line);
		if (heading) {
			list = null;
			blocks.push({ kind: 'heading', inlines: parseInline(heading[1]) });
			continue;
		}
		const unordered = UNORDERED.exec(line);
		const ordered = unordered ? null : ORDERED.exec(line);
		const item = unordered ?? ordered;
		if (item) {
			const isOrdered = !!ordered;
			if (!list || list.ordered !== isOrdered) {
				list = { kind: 'list', ordered: isOrdered, items: [] };
				blocks.push(list);
			}
			list.items.push(parseInline(item[1]));
			continue;
		}
		list = null;
		if (line.trim() === '') continue;
		blocks.push({ kind: 'paragraph', inlines: parseInline(line) });
	}
	if (code) blocks.push({ kind: 'code', text: code.join('\n') });
	return blocks;
}
