// The spectrum node's cost per payload: one 4096-point transform per channel, the 80 bars and their smoothing,
// and the 80 bars of one animation frame placed and painted (on a painter that draws nothing; goal: under 0.3 ms for
// one channel).
// Usage: node bench/ui/spectrum.mjs [payloads]
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const ui = resolve(import.meta.dirname, '../../ui');
const { build } = createRequire(join(ui, 'package.json'))('esbuild');
const bundled = await build({ entryPoints: [join(ui, 'src/lib/utils/spectrum.ts')], bundle: true, format: 'esm', write: false, logLevel: 'error' });
const { BarGeometry, paintBars, SpectrumAnalyser } = await import(`data:text/javascript;base64,${Buffer.from(bundled.outputFiles[0].text).toString('base64')}`);

const GOAL_MS = 0.3;
const payloads = Number(process.argv[2] ?? 2000);
const channel = (step) => Array.from({ length: 4096 }, (_, n) => Math.sin(n * step) * 0.5);

function perFrame(data) {
	const analyser = new SpectrumAnalyser();
	const bars = new BarGeometry();
	const painter = { fillStyle: '', beginPath() {}, roundRect() {}, fill() {} };
	for (let i = 0; i < 200; i++) analyser.analyse({ data, sampleRate: 48000 }, 0.5);
	const start = performance.now();
	for (let i = 0; i < payloads; i++) {
		analyser.analyse({ data, sampleRate: 48000 }, 0.5);
		bars.place(analyser.levels, 300, 160);
		paintBars(painter, bars);
	}
	return (performance.now() - start) / payloads;
}

const one = perFrame([channel(0.37)]);
const two = perFrame([channel(0.37), channel(0.11)]);
console.log(`spectrum frame, one channel: ${one.toFixed(3)} ms (goal ${GOAL_MS} ms); two channels: ${two.toFixed(3)} ms`);
console.log(`machine load average ${(await import('node:os')).loadavg()[0].toFixed(1)}`);
process.exitCode = one < GOAL_MS ? 0 : 1;
