// The sliders of the effect panels, one row per number parameter: label, step, value text, reset value, ticks
// and the fallback of a field a node may lack. The range a slider offers is its own where the engine leaves a
// parameter open, and never wider than the range the engine keeps the value in (the generated `nodeParams`);
// whether a change goes to the running effect at once is the engine's `live`. Read by the effect node panels.
import type { NodeData } from './nodeDataDefaults';
import { nodeParams, type NodeParam } from './nodeParams';

export type EffectKind = keyof typeof nodeParams;

interface ControlRow {
	key: string;
	label: string;
	/** The slider's own bounds; left out where the engine's range is the slider's. */
	min?: number;
	max?: number;
	step: number;
	/** The unit after the slider's default text, or a named read-out. */
	unit?: string;
	format?: ReadOut;
	reset: number;
	ticks: number[];
	/** What a node without the field shows and uses (the engine reads the same). */
	fallback?: number;
}

export interface EffectControl {
	key: string;
	label: string;
	min: number;
	max: number;
	step: number;
	unit: string;
	format?: (value: number) => string;
	reset: number;
	ticks: number[];
	fallback?: number;
	/** A change is sent to the running effect at once; otherwise it reaches it by re-wiring only. */
	live: boolean;
}

type ReadOut = 'percent' | 'ratio' | 'kilohertz' | 'attenuation' | 'postFilter' | 'roundedDb';

const one = (value: number) => value.toFixed(1);

/** The read-outs that differ from the slider's default text. */
export const readOuts: Readonly<Record<ReadOut, (value: number) => string>> = {
	percent: (value) => `${Math.round(value * 100)}%`,
	ratio: (value) => `${one(value)}:1`,
	kilohertz: (value) => (value >= 1000 ? `${one(value / 1000)} kHz` : `${Math.round(value)} Hz`),
	attenuation: (value) => (value >= 100 ? 'full' : `${Math.round(value)} dB`),
	postFilter: (value) => (value <= 0 ? 'off' : value.toFixed(3)),
	roundedDb: (value) => `${Math.round(value)} dB`
};

const dbTicks = [-12, -6, 0, 6, 12];
const quarters = [0.25, 0.5, 0.75];
const erb = [0, 15, 25];

const rows: Readonly<Record<EffectKind, ControlRow[]>> = {
	gain: [{ key: 'gainDb', label: 'Level', min: -24, max: 24, step: 0.1, unit: ' dB', reset: 0, ticks: dbTicks }],
	channelBalance: [
		{ key: 'leftGainDb', label: 'Left', min: -24, max: 24, step: 0.1, unit: ' dB', reset: 0, ticks: dbTicks },
		{ key: 'rightGainDb', label: 'Right', min: -24, max: 24, step: 0.1, unit: ' dB', reset: 0, ticks: dbTicks }
	],
	saturator: [
		{ key: 'thresholdDb', label: 'Ceiling', min: -24, max: 0, step: 0.1, unit: ' dB', reset: 0, ticks: [-12, -6, -3, 0] },
		{ key: 'driveDb', label: 'Drive', min: 0, max: 24, step: 0.1, unit: ' dB', reset: 0, ticks: [0, 6, 12, 24] }
	],
	limiter: [
		{ key: 'ceilingDb', label: 'Ceiling', min: -12, max: 0, step: 0.1, unit: ' dB', reset: -0.3, ticks: [-6, -3, -1, 0] },
		{ key: 'lookaheadMs', label: 'Lookahead', min: 1, max: 20, step: 0.5, unit: ' ms', reset: 5, ticks: [2, 5, 10] },
		{ key: 'releaseMs', label: 'Release', min: 10, max: 500, step: 5, unit: ' ms', reset: 50, ticks: [50, 100, 250] }
	],
	compressor: [
		{ key: 'thresholdDb', label: 'Threshold', min: -60, max: 0, step: 0.5, unit: ' dB', reset: -18, ticks: [-40, -20, -10] },
		{ key: 'ratio', label: 'Ratio', max: 20, step: 0.1, format: 'ratio', reset: 3, ticks: [2, 4, 8] },
		{ key: 'attackMs', label: 'Attack', min: 0.1, max: 100, step: 0.1, unit: ' ms', reset: 10, ticks: [1, 10, 50] },
		{ key: 'releaseMs', label: 'Release', min: 10, max: 1000, step: 5, unit: ' ms', reset: 100, ticks: [50, 250, 500] },
		{ key: 'kneeDb', label: 'Knee', max: 24, step: 0.5, unit: ' dB', reset: 6, ticks: [0, 6, 12] },
		{ key: 'makeupDb', label: 'Makeup', min: 0, max: 24, step: 0.1, unit: ' dB', reset: 0, ticks: [0, 6, 12] }
	],
	noiseGate: [
		{ key: 'thresholdDb', label: 'Threshold', min: -80, max: 0, step: 0.5, unit: ' dB', reset: -40, ticks: [-60, -40, -20] },
		{ key: 'rangeDb', label: 'Range', min: -80, step: 0.5, unit: ' dB', reset: -40, ticks: [-60, -40, -20] },
		{ key: 'attackMs', label: 'Attack', min: 0.1, max: 50, step: 0.1, unit: ' ms', reset: 1, ticks: [1, 5, 20] },
		{ key: 'holdMs', label: 'Hold', max: 500, step: 5, unit: ' ms', reset: 50, ticks: [20, 100, 250] },
		{ key: 'releaseMs', label: 'Release', min: 10, max: 1000, step: 5, unit: ' ms', reset: 200, ticks: [100, 300, 500] }
	],
	delay: [
		{ key: 'timeMs', label: 'Time', max: 2000, step: 1, unit: ' ms', reset: 250, ticks: [100, 500, 1000] },
		{ key: 'feedback', label: 'Feedback', step: 0.01, format: 'percent', reset: 0.4, ticks: quarters },
		{ key: 'mix', label: 'Mix', step: 0.01, format: 'percent', reset: 0.35, ticks: quarters }
	],
	reverb: [
		{ key: 'roomSize', label: 'Room', step: 0.01, format: 'percent', reset: 0.5, ticks: quarters },
		{ key: 'damping', label: 'Damping', step: 0.01, format: 'percent', reset: 0.5, ticks: quarters },
		{ key: 'width', label: 'Width', step: 0.01, format: 'percent', reset: 1, ticks: quarters },
		{ key: 'mix', label: 'Mix', step: 0.01, format: 'percent', reset: 0.33, ticks: quarters }
	],
	noiseSuppressor: [
		{ key: 'attenuationLimitDb', label: 'Attenuation', max: 100, step: 1, format: 'attenuation', reset: 100, ticks: quarters.map((q) => q * 100) },
		{ key: 'postFilterBeta', label: 'Post-filter', max: 0.05, step: 0.005, format: 'postFilter', reset: 0, ticks: [0.01, 0.02, 0.03, 0.04], fallback: 0 },
		{ key: 'minThreshDb', label: 'Min thresh', min: -15, max: 35, step: 1, format: 'roundedDb', reset: -10, ticks: erb, fallback: -10 },
		{ key: 'maxErbThreshDb', label: 'Max ERB thresh', min: -15, max: 35, step: 1, format: 'roundedDb', reset: 30, ticks: erb, fallback: 30 },
		{ key: 'maxDfThreshDb', label: 'Max DF thresh', min: -15, max: 35, step: 1, format: 'roundedDb', reset: 20, ticks: erb, fallback: 20 }
	],
	declick: [
		{ key: 'sensitivity', label: 'Sensitivity', step: 0.01, format: 'percent', reset: 0.5, ticks: [0, 0.25, 0.5, 0.75, 1] },
		{ key: 'maxWidthMs', label: 'Max width', step: 0.1, unit: ' ms', reset: 2, ticks: [1, 2, 3, 5], fallback: 2 }
	],
	deEsser: [
		{ key: 'frequency', label: 'Frequency', step: 50, format: 'kilohertz', reset: 6500, ticks: [4000, 6500, 9000, 12000] },
		{ key: 'thresholdDb', label: 'Threshold', step: 0.5, unit: ' dB', reset: -30, ticks: [-60, -40, -20, 0] },
		{ key: 'ratio', label: 'Ratio', step: 0.1, format: 'ratio', reset: 4, ticks: [2, 4, 8, 12] }
	]
};

/** The tighter of the slider's own bound and the engine's; a bound neither gives is an error in the table. */
function bound(own: number | undefined, engine: number | null, pick: (a: number, b: number) => number, what: string): number {
	const value = own === undefined ? engine : engine === null ? own : pick(own, engine);
	if (value === null) throw new Error(`effect control ${what} has no bound`);
	return value;
}

function control(kind: EffectKind, row: ControlRow): EffectControl {
	const param = (nodeParams[kind] as readonly NodeParam[]).find((p) => p.key === row.key);
	if (!param) throw new Error(`effect control ${kind}.${row.key} is not an engine parameter`);
	return {
		key: row.key,
		label: row.label,
		min: bound(row.min, param.min, Math.max, `${kind}.${row.key} min`),
		max: bound(row.max, param.max, Math.min, `${kind}.${row.key} max`),
		step: row.step,
		unit: row.unit ?? '',
		format: row.format && readOuts[row.format],
		reset: row.reset,
		ticks: row.ticks,
		fallback: row.fallback,
		live: param.live
	};
}

export const effectControls: Readonly<Record<EffectKind, readonly EffectControl[]>> = Object.fromEntries(
	Object.entries(rows).map(([kind, list]) => [kind, list.map((row) => control(kind as EffectKind, row))])
) as Record<EffectKind, EffectControl[]>;

/** The control's value in a node's data: the field, else its fallback, else NaN (a field the node must have). */
export function controlValue(data: NodeData, control: EffectControl): number {
	const value = data[control.key];
	if (typeof value === 'number') return value;
	return control.fallback ?? Number.NaN;
}

/** Whether a change of this field goes to the running effect at once (unknown fields, bypass and mute do). */
export function sentLive(kind: string, key: string): boolean {
	const list = (effectControls as Record<string, readonly EffectControl[]>)[kind];
	return list?.find((c) => c.key === key)?.live ?? true;
}
