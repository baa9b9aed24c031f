// The generated parameter table is the native one: rendering graph-check's listing gives this file's text (run
// `npm run generate:node-params -- <graph-check>` when it does not), and every effect kind's default data holds
// each of its number parameters within the engine's range. CTest passes graph-check's path in TESSEL_GRAPH_CHECK.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { nodeParamsFile, readEffectParams, renderNodeParams } from '../../../scripts/generate-node-params.mjs';
import { graphCheckTool } from '../../../tests/support/graphCheck';
import { kindDefaults } from './nodeDataDefaults';
import { nodeParams, type NodeParam } from './nodeParams';

describe.skipIf(!graphCheckTool)('nodeParams.ts and the native tables', () => {
	it('is what graph-check --effect-params renders to', () => {
		const expected = renderNodeParams(readEffectParams(graphCheckTool!));
		expect(readFileSync(nodeParamsFile, 'utf8'), 'nodeParams.ts is out of date: run npm run generate:node-params').toBe(expected);
	});
});

describe('default node data against the parameter table', () => {
	const rows = Object.entries(nodeParams).flatMap(([kind, params]) => params.map((param: NodeParam) => [kind, param] as const));

	it.each(rows)('%s.%s is a number within its range', (kind, param) => {
		const value = kindDefaults(kind)?.[param.key];
		if (value === undefined && param.presence !== 'required') return;
		expect(typeof value, `${kind}.${param.key}`).toBe('number');
		if (param.min !== null) expect(value).toBeGreaterThanOrEqual(param.min);
		if (param.max !== null) expect(value).toBeLessThanOrEqual(param.max);
	});

	it('names only kinds the editor can place', () => {
		for (const kind of Object.keys(nodeParams)) expect(kindDefaults(kind), kind).toBeDefined();
	});
});
