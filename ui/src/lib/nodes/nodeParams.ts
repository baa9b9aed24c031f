// Generated from the native effect parameter tables (src/graph/effect_params.h) by
// scripts/generate-node-params.mjs: do not edit. nodeParams.test.ts fails while this file and the tables differ.
// One row per number parameter of an effect node: the data key, the engine record's member, whether the key may be
// left out, how the running effect converts the value, the range it keeps the value in (null: open) and whether a
// running effect takes a new value without a rebuild.

export type ParamPresence = 'required' | 'default' | 'noneWhenAbsent';
export type ParamConversion = 'none' | 'dbToGain' | 'dbToGainFloor';

export interface NodeParam {
	readonly key: string;
	readonly member: string;
	readonly presence: ParamPresence;
	readonly conversion: ParamConversion;
	readonly min: number | null;
	readonly max: number | null;
	readonly live: boolean;
}

export const nodeParams = {
	gain: [
		{"key": "gainDb", "member": "gain_db", "presence": "required", "conversion": "dbToGain", "min": null, "max": null, "live": true}
	],
	channelBalance: [
		{"key": "leftGainDb", "member": "left_gain_db", "presence": "required", "conversion": "dbToGain", "min": null, "max": null, "live": true},
		{"key": "rightGainDb", "member": "right_gain_db", "presence": "required", "conversion": "dbToGain", "min": null, "max": null, "live": true}
	],
	saturator: [
		{"key": "thresholdDb", "member": "threshold_db", "presence": "required", "conversion": "dbToGainFloor", "min": null, "max": null, "live": true},
		{"key": "driveDb", "member": "drive_db", "presence": "required", "conversion": "dbToGain", "min": null, "max": null, "live": true}
	],
	limiter: [
		{"key": "ceilingDb", "member": "ceiling_db", "presence": "required", "conversion": "dbToGainFloor", "min": null, "max": null, "live": true},
		{"key": "lookaheadMs", "member": "lookahead_ms", "presence": "required", "conversion": "none", "min": null, "max": null, "live": false},
		{"key": "releaseMs", "member": "release_ms", "presence": "required", "conversion": "none", "min": 0.1, "max": null, "live": true}
	],
	compressor: [
		{"key": "thresholdDb", "member": "threshold_db", "presence": "required", "conversion": "none", "min": null, "max": null, "live": true},
		{"key": "ratio", "member": "ratio", "presence": "required", "conversion": "none", "min": 1, "max": null, "live": true},
		{"key": "attackMs", "member": "attack_ms", "presence": "required", "conversion": "none", "min": 0.01, "max": null, "live": true},
		{"key": "releaseMs", "member": "release_ms", "presence": "required", "conversion": "none", "min": 0.1, "max": null, "live": true},
		{"key": "kneeDb", "member": "knee_db", "presence": "required", "conversion": "none", "min": 0, "max": null, "live": true},
		{"key": "makeupDb", "member": "makeup_db", "presence": "required", "conversion": "none", "min": null, "max": null, "live": true}
	],
	noiseGate: [
		{"key": "thresholdDb", "member": "threshold_db", "presence": "required", "conversion": "none", "min": null, "max": null, "live": true},
		{"key": "rangeDb", "member": "range_db", "presence": "required", "conversion": "none", "min": null, "max": 0, "live": true},
		{"key": "attackMs", "member": "attack_ms", "presence": "required", "conversion": "none", "min": 0.01, "max": null, "live": true},
		{"key": "holdMs", "member": "hold_ms", "presence": "required", "conversion": "none", "min": 0, "max": null, "live": true},
		{"key": "releaseMs", "member": "release_ms", "presence": "required", "conversion": "none", "min": 0.1, "max": null, "live": true}
	],
	delay: [
		{"key": "timeMs", "member": "time_ms", "presence": "required", "conversion": "none", "min": 1, "max": null, "live": true},
		{"key": "feedback", "member": "feedback", "presence": "required", "conversion": "none", "min": 0, "max": 0.95, "live": true},
		{"key": "mix", "member": "mix", "presence": "required", "conversion": "none", "min": 0, "max": 1, "live": true}
	],
	reverb: [
		{"key": "roomSize", "member": "room_size", "presence": "required", "conversion": "none", "min": 0, "max": 1, "live": true},
		{"key": "damping", "member": "damping", "presence": "required", "conversion": "none", "min": 0, "max": 1, "live": true},
		{"key": "width", "member": "width", "presence": "required", "conversion": "none", "min": 0, "max": 1, "live": true},
		{"key": "mix", "member": "mix", "presence": "required", "conversion": "none", "min": 0, "max": 1, "live": true}
	],
	noiseSuppressor: [
		{"key": "attenuationLimitDb", "member": "attenuation_limit_db", "presence": "required", "conversion": "none", "min": 0, "max": null, "live": true},
		{"key": "postFilterBeta", "member": "post_filter_beta", "presence": "default", "conversion": "none", "min": 0, "max": null, "live": true},
		{"key": "minThreshDb", "member": "min_thresh_db", "presence": "default", "conversion": "none", "min": null, "max": null, "live": true},
		{"key": "maxErbThreshDb", "member": "max_erb_thresh_db", "presence": "default", "conversion": "none", "min": null, "max": null, "live": true},
		{"key": "maxDfThreshDb", "member": "max_df_thresh_db", "presence": "default", "conversion": "none", "min": null, "max": null, "live": true}
	],
	declick: [
		{"key": "sensitivity", "member": "sensitivity", "presence": "required", "conversion": "none", "min": 0, "max": 1, "live": true},
		{"key": "maxWidthMs", "member": "max_width_ms", "presence": "default", "conversion": "none", "min": 0.3, "max": 5, "live": true}
	],
	deEsser: [
		{"key": "frequency", "member": "frequency", "presence": "required", "conversion": "none", "min": 2000, "max": 16000, "live": true},
		{"key": "thresholdDb", "member": "threshold_db", "presence": "required", "conversion": "none", "min": -80, "max": 0, "live": true},
		{"key": "ratio", "member": "ratio", "presence": "required", "conversion": "none", "min": 1, "max": 12, "live": true}
	]
} as const satisfies Record<string, readonly NodeParam[]>;

/** The node kinds with number parameters. */
export type ParamNodeKind = keyof typeof nodeParams;

/** The number keys of one kind's data. */
export type NodeParamKey<K extends ParamNodeKind> = (typeof nodeParams)[K][number]['key'];

/** One kind's number parameters as its node data holds them. */
export type NodeParamValues<K extends ParamNodeKind> = { [P in NodeParamKey<K>]: number };
