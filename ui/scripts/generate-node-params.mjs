// Writes src/lib/nodes/nodeParams.ts from the native effect parameter tables, as `graph-check --effect-params`
// prints them. Run `npm run generate:node-params -- <path to graph-check>` after changing a table; the unit test
// nodeParams.test.ts renders the tables the same way and fails while the file is out of date.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const nodeParamsFile = fileURLToPath(new URL('../src/lib/nodes/nodeParams.ts', import.meta.url));

/** @param {string} graphCheck the graph-check executable @returns {Record<string, Record<string, unknown>[]>} */
export function readEffectParams(graphCheck) {
	return JSON.parse(execFileSync(graphCheck, ['--effect-params'], { encoding: 'utf8' }));
}

/** @param {Record<string, Record<string, unknown>[]>} tables @returns {string} the module's text */
export function renderNodeParams(tables) {
	const kinds = Object.entries(tables).map(([kind, rows]) => {
		const lines = rows.map((row) => `\t\t${JSON.stringify(row).replaceAll('":', '": ').replaceAll(',"', ', "')}`);
		return `\t${kind}: [\n${lines.join(',\n')}\n\t]`;
	});
	return `// Generated from the native effect parameter tables (src/graph/effect_params.h) by
// scripts/generate-node-params.mjs: do not edit. nodeParams.test.ts fails while this file and the tables differ.
// One row per number parameter of an effect node: the data key, the engine record's member, whether the key may be
// left out, how the running effect converts the value, the range it keeps the value in (null: open) and whether a
// running effect takes a new value without a rebuild.

export type ParamPresence = 'required' | 'default' | 'noneWhenAbsent';
export type ParamConversion = 'none' | 'dbToGain' | 'dbToGainFloor';

export interface NodeParam {
	readonly key: string;
	readonly member: string;
	readonly presence: ParamPresence;
	readonly conversion: ParamConversion;
	readonly min: number | null;
	readonly max: number | null;
	readonly live: boolean;
}

export const nodeParams = {
${kinds.join(',\n')}
} as const satisfies Record<string, readonly NodeParam[]>;

/** The node kinds with number parameters. */
export type ParamNodeKind = keyof typeof nodeParams;

/** The number keys of one kind's data. */
export type NodeParamKey<K extends ParamNodeKind> = (typeof nodeParams)[K][number]['key'];

/** One kind's number parameters as its node data holds them. */
export type NodeParamValues<K extends ParamNodeKind> = { [P in NodeParamKey<K>]: number };
`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
	const graphCheck = process.argv[2] ?? process.env.TESSEL_GRAPH_CHECK;
	if (!graphCheck) {
		console.error('usage: node scripts/generate-node-params.mjs <path to graph-check>');
		process.exit(2);
	}
	writeFileSync(nodeParamsFile, renderNodeParams(readEffectParams(graphCheck)));
	console.log(`wrote ${nodeParamsFile}`);
}
