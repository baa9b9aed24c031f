// A spectrum frame leaves no garbage: a payload analysed and the bars placed and painted make no JavaScript
// objects once the code is compiled. In a file of its own, so that the frame's code is compiled for the payloads it
// meets here only: V8 boxes each sample it reads when the analysis was compiled for arrays of several shapes (the
// other spectrum tests hand it short, holey and nine-channel payloads).
import { expect, it } from 'vitest';
import { bytesPerCall } from '../../../tests/support/heapBytes';
import { BarGeometry, type BarPainter, FFT_SIZE, paintBars, SpectrumAnalyser } from './spectrum';

const sine = (bin: number, amplitude = 1) => Array.from({ length: FFT_SIZE }, (_, n) => amplitude * Math.sin((2 * Math.PI * bin * n) / FFT_SIZE));

it('a frame (a payload analysed, the bars placed and painted) makes no objects once its code is compiled', () => {
	const analyser = new SpectrumAnalyser();
	const bars = new BarGeometry();
	const painter = { fillStyle: '', beginPath() {}, roundRect() {}, fill() {} } as unknown as BarPainter;
	const payload = { data: [sine(256), sine(37.5, 0.25)], sampleRate: 48000 };
	const perFrame = bytesPerCall(
		() => {
			analyser.analyse(payload, 0.5);
			bars.place(analyser.levels, 260, 140);
			paintBars(painter, bars);
		},
		{ warm: 1000 }
	);
	// The smallest object a frame could make is 16 bytes; 80 bar objects with their fill strings are about 30 kB.
	expect(perFrame).toBeLessThan(16);
});
