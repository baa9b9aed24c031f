import { describe, expect, it } from 'vitest';
import { DeviceVolumeBinding, type VolumeDeps } from './deviceVolumeBinding.svelte';

type Report = { kind: string; name: string; scalar: number; db: number };

/** Device volume commands answered from a table, with a clock the test moves and the calls it saw. */
function fakeDevices(volumes: Record<string, { scalar: number; db: number } | null | 'fail'>, watchFails = false) {
	let now = 1000;
	const calls: string[] = [];
	const listeners = new Set<(report: Report) => void>();
	const deps: VolumeDeps = {
		async get(_kind, name) {
			calls.push(`get ${name}`);
			const volume = volumes[name];
			if (volume === 'fail') throw 'no device';
			return volume ?? null;
		},
		async set(_kind, name, scalar) {
			calls.push(`set ${name} ${scalar}`);
			if (volumes[name] === 'fail') throw 'no device';
			volumes[name] = { scalar, db: 20 * Math.log10(Math.max(scalar, 1e-6)) };
		},
		async watch(_kind, name) {
			calls.push(`watch ${name}`);
			if (watchFails) throw 'cannot watch';
		},
		async unwatch(_kind, name) {
			calls.push(`unwatch ${name}`);
		},
		async onReport(callback) {
			listeners.add(callback);
			return () => listeners.delete(callback);
		},
		now: () => now
	};
	return {
		deps,
		calls,
		advance: (ms: number) => (now += ms),
		report: (report: Report) => listeners.forEach((listener) => listener(report)),
		listening: () => listeners.size
	};
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('DeviceVolumeBinding', () => {
	it('reads and watches the device, and takes its reports', async () => {
		const devices = fakeDevices({ A: { scalar: 0.5, db: -6 } });
		const binding = new DeviceVolumeBinding('input', devices.deps);
		binding.follow('A');
		await settle();
		expect([binding.scalar, binding.db, binding.unsupported, binding.unsynced]).toEqual([0.5, -6, false, false]);
		devices.report({ kind: 'input', name: 'A', scalar: 0.25, db: -12 });
		devices.report({ kind: 'output', name: 'A', scalar: 1, db: 0 });
		devices.report({ kind: 'input', name: 'B', scalar: 1, db: 0 });
		expect([binding.scalar, binding.db]).toEqual([0.25, -12]);
	});

	it.each([
		[1.4, 1],
		[-0.2, 0],
		[0.3, 0.3]
	])('sets %d as %d', async (value, sent) => {
		const devices = fakeDevices({ A: { scalar: 0.5, db: -6 } });
		const binding = new DeviceVolumeBinding('output', devices.deps);
		binding.follow('A');
		await settle();
		await binding.set(value);
		expect(devices.calls).toContain(`set A ${sent}`);
		expect(binding.scalar).toBe(sent);
	});

	it.each([
		[100, 0.8],
		[300, 0.1]
	])('a report %d ms after a set completed shows %d', async (after, shown) => {
		const devices = fakeDevices({ A: { scalar: 0.5, db: -6 } });
		const binding = new DeviceVolumeBinding('input', devices.deps);
		binding.follow('A');
		await settle();
		await binding.set(0.8);
		devices.advance(after);
		devices.report({ kind: 'input', name: 'A', scalar: 0.1, db: -20 });
		expect(binding.scalar).toBe(shown);
	});

	it('switching devices unwatches the first and drops its late reply', async () => {
		const devices = fakeDevices({ A: { scalar: 0.5, db: -6 }, B: { scalar: 0.9, db: -1 } });
		const binding = new DeviceVolumeBinding('input', devices.deps);
		binding.follow('A');
		binding.follow('B');
		await settle();
		expect(devices.calls).toEqual(['get A', 'watch A', 'unwatch A', 'get B', 'watch B']);
		expect(binding.scalar).toBe(0.9);
		expect(devices.listening()).toBe(1);
		binding.dispose();
		expect(devices.listening()).toBe(0);
		expect(devices.calls.at(-1)).toBe('unwatch B');
	});

	it('marks a device without volume control unsupported and sets nothing until a report says otherwise', async () => {
		const devices = fakeDevices({ A: null }, true);
		const binding = new DeviceVolumeBinding('output', devices.deps);
		binding.follow('A');
		await settle();
		expect([binding.unsupported, binding.unsynced, binding.scalar]).toEqual([true, true, null]);
		await binding.set(0.5);
		expect(devices.calls.filter((c) => c.startsWith('set'))).toEqual([]);
	});

	it('marks a failed read or set unsupported', async () => {
		const devices = fakeDevices({ A: 'fail' });
		const binding = new DeviceVolumeBinding('input', devices.deps);
		binding.follow('A');
		await settle();
		expect([binding.unsupported, binding.scalar]).toEqual([true, null]);
	});
});
