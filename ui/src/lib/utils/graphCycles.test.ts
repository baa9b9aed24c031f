// Loops in the cable graph: a self-loop and every cable that would feed a node its own output are caught, a
// parallel or diamond-shaped cable is not; a stored loop is found with its nodes in cable order.
import { describe, expect, it } from 'vitest';
import { createsCycle, findCycle } from './graphCycles';

const cable = (source: string, target: string) => ({ source, target });
const chain = [cable('mic', 'gain'), cable('gain', 'eq'), cable('eq', 'out'), cable('mic', 'eq')];

describe('createsCycle', () => {
	it.each([
		['a self-loop', 'gain', 'gain', true],
		['the last node back to the first', 'out', 'mic', true],
		['a node back to the one that feeds it', 'eq', 'gain', true],
		['a loop through the side path', 'out', 'gain', true],
		['a second cable beside an existing one', 'gain', 'eq', false],
		['a diamond closing downstream', 'gain', 'out', false],
		['a new node into the chain', 'tone', 'gain', false]
	])('%s', (_, source, target, expected) => {
		expect(createsCycle(chain, source, target)).toBe(expected);
	});
});

describe('findCycle', () => {
	it.each([
		['none in a diamond', ['mic', 'gain', 'eq', 'out'], chain, null],
		['a loop of three, from where it is entered', ['mic', 'gain', 'eq', 'out'], [...chain, cable('eq', 'gain')], ['gain', 'eq']],
		['a self-loop', ['a', 'b'], [cable('a', 'b'), cable('b', 'b')], ['b']],
		['a loop among later nodes', ['x', 'a', 'b', 'c'], [cable('a', 'b'), cable('b', 'c'), cable('c', 'a')], ['a', 'b', 'c']]
	])('%s', (_, nodes, edges, expected) => {
		expect(findCycle(nodes, edges)).toEqual(expected);
	});

	it('walks a long chain without running out of stack', () => {
		const ids = Array.from({ length: 20_000 }, (_, i) => `n${i}`);
		const edges = ids.slice(1).map((id, i) => cable(ids[i], id));
		expect(findCycle(ids, edges)).toBeNull();
		expect(findCycle(ids, [...edges, cable('n19999', 'n0')])).toHaveLength(20_000);
	});
});
