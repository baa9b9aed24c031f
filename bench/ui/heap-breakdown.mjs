// What the editor's JavaScript heap holds beyond the pipelines list's: a heap snapshot of each page (headless
// chromium, the in-page fake core, the shell bench's ten-node pipeline, five seconds after the page is shown, after
// a collection), its objects' own sizes summed by kind and constructor (strings, closures by function name, arrays,
// compiled code, DOM wrappers), the largest differences first.
//   node bench/ui/heap-breakdown.mjs [rows]
import { openSite } from './site.mjs';
import { openSettled, record } from './ten-node-pipeline.mjs';

const rows = Number(process.argv[2] ?? 40);
const site = await openSite();

/** The snapshot of the page at `path`, summed by "<kind> <name>": { bytes, count } each. */
async function breakdown(path) {
	const { context, page } = await openSettled(site.browser, site.origin, path, 5000);
	const cdp = await context.newCDPSession(page);
	await cdp.send('HeapProfiler.enable');
	await cdp.send('HeapProfiler.collectGarbage');
	const chunks = [];
	cdp.on('HeapProfiler.addHeapSnapshotChunk', ({ chunk }) => chunks.push(chunk));
	await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
	await context.close();
	const snapshot = JSON.parse(chunks.join(''));
	const { node_fields: fields, node_types: [types] } = snapshot.snapshot.meta;
	const [typeAt, nameAt, sizeAt] = ['type', 'name', 'self_size'].map((field) => fields.indexOf(field));
	const sums = new Map();
	for (let i = 0; i < snapshot.nodes.length; i += fields.length) {
		const type = types[snapshot.nodes[i + typeAt]];
		let name = snapshot.strings[snapshot.nodes[i + nameAt]];
		// A string's name is its text: the kind and length band say more than the text.
		if (type === 'string' || type === 'concatenated string' || type === 'sliced string') name = name.length > 1000 ? `(long: ${name.slice(0, 60)})` : '';
		if (type === 'number') name = '';
		const key = `${type} ${name}`.slice(0, 110);
		const sum = sums.get(key) ?? { bytes: 0, count: 0 };
		sum.bytes += snapshot.nodes[i + sizeAt];
		sum.count += 1;
		sums.set(key, sum);
	}
	return sums;
}

const list = await breakdown('/');
const editor = await breakdown(`/pipelines/${record.id}`);
await site.close();
const total = (sums) => [...sums.values()].reduce((sum, { bytes }) => sum + bytes, 0);
console.log(`list ${(total(list) / 2 ** 20).toFixed(2)} MiB, editor ${(total(editor) / 2 ** 20).toFixed(2)} MiB`);
const keys = new Set([...list.keys(), ...editor.keys()]);
const diff = [...keys].map((key) => ({ key, list: list.get(key) ?? { bytes: 0, count: 0 }, editor: editor.get(key) ?? { bytes: 0, count: 0 } }));
diff.sort((a, b) => b.editor.bytes - b.list.bytes - (a.editor.bytes - a.list.bytes));
for (const { key, list: l, editor: e } of diff.slice(0, rows))
	console.log(`${((e.bytes - l.bytes) / 1024).toFixed(1).padStart(8)} KiB  ${String(e.count - l.count).padStart(6)} objects  ${key}  (editor ${(e.bytes / 1024).toFixed(1)} KiB in ${e.count})`);
