// The network nodes' rules: quality levels, bars and grades from loss and ping, the smoothed loss of cumulative
// counters, byte-rate text and measurement, port parsing and the channel count from cable handles.
import { describe, expect, it } from 'vitest';
import {
	ByteRateMeter,
	clampChannels,
	formatByteRate,
	highestChannel,
	litBars,
	LossTracker,
	parsePort,
	qualityGrade,
	qualityLevel,
	qualityTooltip,
	statsCounters
} from './network';

describe('quality bars', () => {
	it.each([
		// loss, ping, level, lit of 4, grade, tooltip
		[0.005, 250, 1, 1, 'poor', 'quality 1/4'],
		[0.02, null, 3, 3, 'good', 'quality 3/4'],
		[0.02, 0, 3, 3, 'good', 'quality 3/4'],
		[0, 30, 4, 4, 'good', 'quality 4/4'],
		[0.009999, null, 4, 4, 'good', 'quality 4/4'],
		[0.01, null, 3, 3, 'good', 'quality 3/4'],
		[0.05, null, 2, 2, 'fair', 'quality 2/4'],
		[0.08, null, 1, 1, 'poor', 'quality 1/4'],
		[0.2, null, 0, 0, 'poor', 'quality 0/4'],
		[null, 59, 4, 4, 'good', 'quality 4/4'],
		[null, 60, 3, 3, 'good', 'quality 3/4'],
		[null, 199, 2, 2, 'fair', 'quality 2/4'],
		[null, 349, 1, 1, 'poor', 'quality 1/4'],
		[null, 350, 0, 0, 'poor', 'quality 0/4'],
		[0.001, 500, 0, 0, 'poor', 'quality 0/4'],
		[null, null, null, 0, null, 'no data'],
		[null, 0, null, 0, null, 'no data'],
		[null, -5, null, 0, null, 'no data']
	])('loss %j and ping %j give level %j', (loss, ping, level, lit, grade, tooltip) => {
		const found = qualityLevel(loss, ping);
		expect(found).toBe(level);
		expect(litBars(found)).toBe(lit);
		expect(qualityGrade(found)).toBe(grade);
		expect(qualityTooltip(found)).toBe(tooltip);
	});

	it.each([
		[2, 5, 3],
		[1, 5, 1],
		[3, 5, 4],
		[1, 2, 1],
		[4, 8, 8]
	])('level %i lights %i of %i bars rounded half up', (level, bars, lit) => expect(litBars(level, bars)).toBe(lit));
});

describe('loss tracker', () => {
	it('smooths the loss of each interval with weight 0.3 for the newest', () => {
		const tracker = new LossTracker();
		// First update: the loss over the counters' whole life.
		expect(tracker.update(90, 10)).toBeCloseTo(0.1, 12);
		// Next interval 100 received, 0 lost: 0.3 * 0 + 0.7 * 0.1.
		expect(tracker.update(190, 10)).toBeCloseTo(0.07, 12);
		// 50 received, 50 lost: 0.3 * 0.5 + 0.7 * 0.07.
		expect(tracker.update(240, 60)).toBeCloseTo(0.199, 12);
	});

	it('returns the previous value unchanged while no packets arrive, and 0 before any', () => {
		const tracker = new LossTracker();
		expect(tracker.update(0, 0)).toBe(0);
		expect(tracker.update(80, 20)).toBeCloseTo(0.2, 12);
		expect(tracker.update(80, 20)).toBeCloseTo(0.2, 12);
		expect(tracker.update(80, 20)).toBeCloseTo(0.2, 12);
	});

	it.each([
		['packets', 50, 10],
		['lost', 200, 5]
	])('restarted %s counters return 0 and start smoothing afresh', (_what, packets, lost) => {
		const tracker = new LossTracker();
		tracker.update(100, 10);
		expect(tracker.update(packets, lost)).toBe(0);
		// The new baseline is the restarted counters: 100 more received, none lost is a fresh sample of 0.
		expect(tracker.update(packets + 100, lost)).toBe(0);
		expect(tracker.update(packets + 150, lost + 50)).toBeCloseTo(0.3 * 0.5, 12);
	});

	it('forgets everything on reset', () => {
		const tracker = new LossTracker();
		tracker.update(100, 100);
		tracker.reset();
		expect(tracker.update(100, 0)).toBe(0);
	});
});

describe('byte rates', () => {
	it.each([
		[0, '0 B/s'],
		[0.5, '0 B/s'],
		[Number.NaN, '0 B/s'],
		[1, '1 B/s'],
		[511.5, '512 B/s'],
		[1023, '1023 B/s'],
		[1024, '1.0 kB/s'],
		[12_345, '12.1 kB/s'],
		[1024 * 1024 - 1, '1024.0 kB/s'],
		[1_048_576, '1.00 MB/s'],
		[5.5 * 1_048_576, '5.50 MB/s']
	])('%d bytes per second read %j', (rate, text) => expect(formatByteRate(rate)).toBe(text));

	it('measures from the second reading on, from the marks of the one before', () => {
		const meter = new ByteRateMeter();
		expect(meter.read(5000, 1000)).toBe(0);
		expect(meter.read(17_000, 2000)).toBe(12_000);
		expect(meter.read(23_000, 2500)).toBe(12_000);
		// A counter that went back keeps the rate and takes the new marks.
		expect(meter.read(100, 3500)).toBe(12_000);
		expect(meter.read(1100, 4500)).toBe(1000);
	});

	it('reads no data as 0 and counts every byte reported since then at the next reading', () => {
		const meter = new ByteRateMeter();
		meter.read(0, 1000);
		meter.read(10_000, 2000);
		expect(meter.read(null, 3000)).toBe(0);
		expect(meter.read(4000, 4000)).toBe(4000);
	});

	it.each([
		[null, null],
		[{}, null],
		['x', null],
		[{ bytes: 10, packets: 2 }, { bytes: 10, packets: 2, lost: 0 }],
		[{ bytes: 10, packets: null, lost: 3 }, { bytes: 10, packets: 0, lost: 3 }]
	])('stats reply %j reads as %j', (reply, counters) => expect(statsCounters(reply, ['bytes', 'packets', 'lost'] as const)).toEqual(counters));
});

describe('ports and channels', () => {
	it.each([
		['5004', 5004],
		['70000', 65535],
		['65535', 65535],
		['0', 1],
		['-3', 1],
		['abc', 1],
		['', 1],
		['5004.9', 5004],
		['0.5', 1],
		[' 6000 ', 6000]
	])('port %j is stored as %i', (text, port) => expect(parsePort(text)).toBe(port));

	it.each([
		[[], 0],
		[['ch1', 'ch3', 'ch2'], 3],
		[['ch12', null, 'sidechain', 'peer:a:4', undefined], 12]
	])('handles %j give the highest channel %i', (handles, highest) => expect(highestChannel(handles)).toBe(highest));

	it.each([
		[0, 1],
		[1, 1],
		[6, 6],
		[255, 255],
		[300, 255]
	])('a count of %i is kept as %i', (count, kept) => expect(clampChannels(count)).toBe(kept));
});
