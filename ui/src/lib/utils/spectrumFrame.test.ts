// A spectrum frame leaves no garbage: a payload analysed and the bars placed and painted make no JavaScript
// objects once the code is compiled. In a file of its own, so that the frame's code is compiled for the payloads it
// meets here only: V8 boxes each sample it reads when the analysis was compiled for arrays of several shapes (the
// other spectrum tests hand it short, holey and nine-channel payloads).
import v8 from 'node:v8';
import vm from 'node:vm';
import { expect, it } from 'vitest';
import { BarGeometry, type BarPainter, FFT_SIZE, paintBars, SpectrumAnalyser } from './spectrum';

const sine = (bin: number, amplitude = 1) => Array.from({ length: FFT_SIZE }, (_, n) => amplitude * Math.sin((2 * Math.PI * bin * n) / FFT_SIZE));

it('a frame (a payload analysed, the bars placed and painted) makes no objects once its code is compiled', () => {
	v8.setFlagsFromString('--expose-gc');
	const collect = vm.runInNewContext('gc') as () => void;
	const analyser = new SpectrumAnalyser();
	const bars = new BarGeometry();
	const painter = { fillStyle: '', beginPath() {}, roundRect() {}, fill() {} } as unknown as BarPainter;
	const payload = { data: [sine(256), sine(37.5, 0.25)], sampleRate: 48000 };
	const frame = () => {
		analyser.analyse(payload, 0.5);
		bars.place(analyser.levels, 260, 140);
		paintBars(painter, bars);
	};
	/** The heap bytes `run` leaves, each measure after a full collection, median of 15 (no collection falls inside one). */
	const bytesLeft = (run: () => void) => {
		const left: number[] = [];
		for (let i = 0; i < 15; i++) {
			collect();
			const before = process.memoryUsage().heapUsed;
			run();
			left.push(process.memoryUsage().heapUsed - before);
		}
		return left.sort((a, b) => a - b)[7];
	};
	for (let i = 0; i < 1000; i++) frame();
	const frames = 8;
	const measuring = bytesLeft(() => {});
	const perFrame = (bytesLeft(() => {
		for (let i = 0; i < frames; i++) frame();
	}) - measuring) / frames;
	// The smallest object a frame could make is 16 bytes; 80 bar objects with their fill strings are about 30 kB.
	expect(perFrame).toBeLessThan(16);
});
