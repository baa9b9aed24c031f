// Operations of the serial queue run one at a time, in order, and a failure stays with its caller.
import { describe, expect, it } from 'vitest';
import { serialQueue } from './serialQueue';

describe('serialQueue', () => {
	it('never interleaves operations and survives a failure', async () => {
		const enqueue = serialQueue();
		const log: string[] = [];
		const step = (name: string, fail = false) => async () => {
			log.push(`${name} start`);
			await new Promise((r) => setTimeout(r, 1));
			log.push(`${name} end`);
			if (fail) throw new Error(name);
			return name;
		};
		const results = await Promise.allSettled([enqueue(step('a')), enqueue(step('b', true)), enqueue(step('c'))]);
		expect(results.map((r) => r.status)).toEqual(['fulfilled', 'rejected', 'fulfilled']);
		expect(log).toEqual(['a start', 'a end', 'b start', 'b end', 'c start', 'c end']);
	});
});
