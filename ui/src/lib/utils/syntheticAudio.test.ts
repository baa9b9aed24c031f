// The preview's synthetic audio: event order and payloads, the loudness swing, and phase continuity.
import { describe, expect, it } from 'vitest';
import { BLOCK_FRAMES, SAMPLE_RATE, SyntheticAudio } from './syntheticAudio';
import { simulatedAnswer } from '$lib/bridge/simulatedCore';

const ids = { waveform: 'w', spectrum: 's', levelMeter: 'l', lufsMeter: 'u' };

describe('synthetic audio', () => {
	it('emits scope, scope, meter and loudness per tick with the block sizes', () => {
		const events: [string, Record<string, unknown>][] = [];
		new SyntheticAudio(() => 0.5).tick(ids, (event, payload) => events.push([event, payload as Record<string, unknown>]));
		expect(events.map(([e, p]) => `${e} ${p.nodeId}`)).toEqual(['audio://scope w', 'audio://scope s', 'audio://meter l', 'audio://lufs u']);
		expect((events[0][1].data as number[][]).map((c) => c.length)).toEqual([1024, 1024]);
		expect((events[1][1].data as number[][]).map((c) => c.length)).toEqual([4096, 4096]);
		const lufs = events[3][1];
		expect(lufs).toMatchObject({ integrated: -17.4, lra: 6.3, noiseFloor: -68, clips: 0 });
		expect(lufs.tpR).toBeCloseTo((lufs.tpL as number) - 1.2, 10);
	});

	it('swings the momentary loudness between -22 and -14 over 12.5 s of synthetic time', () => {
		const audio = new SyntheticAudio(() => 0.5);
		const values: number[] = [];
		const ticks = Math.ceil((12.5 * SAMPLE_RATE) / BLOCK_FRAMES);
		for (let i = 0; i < ticks; i++) audio.tick(ids, (event, payload) => event === 'audio://lufs' && values.push((payload as { momentary: number }).momentary));
		expect(Math.max(...values)).toBeCloseTo(-14, 1);
		expect(Math.min(...values)).toBeCloseTo(-22, 1);
	});

	it('continues each partial where the last block ended', () => {
		const audio = new SyntheticAudio(() => 0.5);
		const [whole] = audio.generate(2 * BLOCK_FRAMES);
		audio.advance();
		const [next] = audio.generate(1);
		// Same phase, a slightly different envelope time: the values nearly agree.
		expect(next[0]).toBeCloseTo(whole[BLOCK_FRAMES], 3);
	});

	it('answers the simulated commands', () => {
		expect(simulatedAnswer('list_output_devices')).toEqual([{ id: 'qova-tessel', name: 'Qova Tessel', kind: 'output' }]);
		expect(simulatedAnswer('list_audio_applications')).toEqual([]);
		expect(simulatedAnswer('get_device_volume')).toBe(0.75);
		expect(simulatedAnswer('start_pipeline')).toBeNull();
	});
});
