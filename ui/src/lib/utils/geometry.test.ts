import { describe, expect, it } from 'vitest';
import { borderPoint, inRect } from './geometry';

const node = { x: 0, y: 0, width: 200, height: 100 };

describe('borderPoint', () => {
	it.each([
		['right', { x: 500, y: 50 }, { x: 205, y: 50 }],
		['left', { x: -300, y: 50 }, { x: -5, y: 50 }],
		['below', { x: 100, y: 400 }, { x: 100, y: 105 }],
		['through the corner', { x: 300, y: 150 }, { x: 200 + (5 * 200) / Math.hypot(200, 100), y: 100 + (5 * 100) / Math.hypot(200, 100) }],
		['shallow right', { x: 400, y: 80 }, { x: 200 + 5 * (300 / Math.hypot(300, 30)), y: 60 + 5 * (30 / Math.hypot(300, 30)) }],
		['the centre itself', { x: 100, y: 50 }, { x: 100, y: 50 }]
	])('%s', (_name, toward, expected) => {
		const point = borderPoint(node, toward);
		expect(point.x).toBeCloseTo(expected.x, 6);
		expect(point.y).toBeCloseTo(expected.y, 6);
	});
});

describe('inRect', () => {
	it.each([
		[{ x: 0, y: 0 }, true],
		[{ x: 200, y: 100 }, true],
		[{ x: 200.01, y: 50 }, false],
		[{ x: 50, y: -1 }, false]
	])('%o inside is %s', (point, expected) => {
		expect(inRect(point, node)).toBe(expected);
	});
});
