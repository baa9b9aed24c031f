// The shell bench's ten-node pipeline for the page benches: the same kinds, settings and layout (four a row, the
// spectrum and the speaker under them), on the fake core's devices. Node ids are "n0".."n9" in the order of `kinds`.
export const kinds = ['microphone', 'gain', 'eq', 'compressor', 'noiseGate', 'deEsser', 'limiter', 'levelMeter', 'spectrum', 'speaker'];
const data = [
	{ deviceId: 'Fake Microphone' },
	{ gainDb: -3, bypassed: false },
	{ gainsDb: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], bypassed: false },
	{ thresholdDb: -18, ratio: 3, attackMs: 10, releaseMs: 100, kneeDb: 6, makeupDb: 0, bypassed: false },
	{ thresholdDb: -40, rangeDb: -40, attackMs: 1, holdMs: 50, releaseMs: 200, bypassed: false },
	{ frequency: 6500, thresholdDb: -30, ratio: 4, bypassed: false },
	{ ceilingDb: -0.3, lookaheadMs: 5, releaseMs: 50, bypassed: false },
	{},
	{ smoothing: 0.5 },
	{ deviceId: 'Fake Speakers' }
];
const position = (i) => (i === 8 ? { x: 0, y: 960 } : i === 9 ? { x: 400, y: 960 } : { x: (i % 4) * 300, y: Math.floor(i / 4) * 480 });
const nodes = kinds.map((kind, i) => ({ id: `n${i}`, kind, position: position(i), data: data[i] }));
const edges = nodes.slice(1).map((node, i) => ({ id: `e${i}`, source: `n${i}`, sourceHandle: 'ch1', target: node.id, targetHandle: 'ch1' }));

/** The node id of the pipeline's node of `kind`. */
export const idOf = (kind) => `n${kinds.indexOf(kind)}`;

export const record = { id: 'bench10', name: 'Bench ten', nodes, edges, createdAt: 1, updatedAt: Date.now() - 60_000, version: 1 };
