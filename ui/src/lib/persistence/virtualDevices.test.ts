// Channel input rules and the "changed" comparison of the virtual devices page.
import { describe, expect, it } from 'vitest';
import { clampChannels, devicesChanged, newDevice } from './virtualDevices';

describe('virtual devices', () => {
	it.each([
		[0, 2],
		[-5, 1],
		[300, 256],
		[2.4, 2],
		[2.5, 3],
		['abc', 2],
		[256, 256],
		[1, 1]
	])('channel input %s gives %i', (input, expected) => {
		expect(clampChannels(input)).toBe(expected);
	});

	it('names new devices by the current count', () => {
		const first = newDevice([]);
		expect(first).toMatchObject({ name: 'Device 1', channels: 2 });
		expect(newDevice([first]).name).toBe('Device 2');
	});

	it('compares id, name and channels by position, a missing channel count being 2', () => {
		const a = { id: 'a', name: 'A' };
		expect(devicesChanged([a], [{ ...a, channels: 2 }])).toBe(false);
		expect(devicesChanged([a], [{ ...a, channels: 3 }])).toBe(true);
		expect(devicesChanged([a], [{ ...a, name: 'B' }])).toBe(true);
		expect(devicesChanged([a, { id: 'b', name: 'B' }], [{ id: 'b', name: 'B' }, a])).toBe(true);
		expect(devicesChanged([], [a])).toBe(true);
	});
});
