// A level meter's frame leaves no garbage: the device meters' and the level meter node's ballistics step in place,
// and the device meter's drawing checks make nothing either, once the code is compiled. In a file of its own, so that
// the code is compiled for the readings it meets here only (see spectrumFrame.test.ts).
import { expect, it } from 'vitest';
import { bytesPerCall } from '../../../tests/support/heapBytes';
import { levelMeterAtRest, emptyLevelMeter, stepLevelMeterInto } from './levelMeter';
import { drawsAlike, emptyMeter, meterAtRest, stepMeterInto } from './meterBallistics';

// Enough frames for the optimising compiler to take the code: before it, each number read from an array and passed
// on is boxed.
const WARM = { warm: 50_000 };

// Readings of a steady tone, a few parts in a million apart from pass to pass, and a falling one, so that the bars
// step and move in every frame.
const readings = [
	[0.5, 0.25],
	[0.500001, 0.250002],
	[0.1, 0.05]
];

it('a device meter frame (stepped, compared with the drawn state, checked for rest) makes no objects', () => {
	const stepped = emptyMeter();
	const drawn = emptyMeter();
	let moving = 0;
	const bytes = bytesPerCall((n) => {
		const peaks = readings[Math.floor(n / 4) % readings.length];
		stepMeterInto(stepped, stepped, peaks, 1 / 60, -3);
		if (!drawsAlike(stepped, drawn) && !meterAtRest(stepped, peaks, -3)) moving++;
	}, WARM);
	expect(moving).toBeGreaterThan(0);
	// The smallest object a frame could make is 16 bytes; the old step made a state and three arrays, about 200.
	expect(bytes).toBeLessThan(16);
});

it('a level meter node frame (stepped in place, checked for rest) makes no objects', () => {
	const stepped = emptyLevelMeter();
	let resting = 0;
	const bytes = bytesPerCall((n) => {
		const peaks = readings[Math.floor(n / 4) % readings.length];
		stepLevelMeterInto(stepped, stepped, peaks, peaks, n * 16, 1 / 60);
		if (levelMeterAtRest(stepped, peaks, peaks)) resting++;
	}, WARM);
	expect(stepped.peaks).toHaveLength(2);
	expect(resting).toBeLessThan(50_008);
	expect(bytes).toBeLessThan(16);
});
