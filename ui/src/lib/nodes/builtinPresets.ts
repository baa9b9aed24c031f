// The 49 built-in effect presets shipped with the node library (never stored, never changed), in the order the
// preset menus list them within a kind. `presetStore.list` puts a kind's built-ins before the user's presets.
import type { NodeData } from './nodeDataDefaults';


export interface EffectPreset {
	id: string;
	kind: string;
	name: string;
	data: NodeData;
	createdAt: number;
	builtin?: true;
	version: number;
}

export const currentPresetVersion = 1;

export function builtinPresetId(kind: string, name: string): string {
	return `builtin:${kind}:${name}`;
}

// Parameter fields per kind, in the order of the value columns below.
const fields: Record<string, string[]> = {
	compressor: ['thresholdDb', 'ratio', 'attackMs', 'releaseMs', 'kneeDb', 'makeupDb'],
	limiter: ['ceilingDb', 'lookaheadMs', 'releaseMs'],
	noiseGate: ['thresholdDb', 'rangeDb', 'attackMs', 'holdMs', 'releaseMs'],
	eq: ['gainsDb'],
	saturator: ['thresholdDb', 'driveDb'],
	delay: ['timeMs', 'feedback', 'mix'],
	reverb: ['roomSize', 'damping', 'width', 'mix'],
	noiseSuppressor: ['attenuationLimitDb', 'postFilterBeta', 'minThreshDb', 'maxErbThreshDb', 'maxDfThreshDb'],
	deEsser: ['frequency', 'thresholdDb', 'ratio']
};

const table: [kind: string, name: string, values: unknown[]][] = [
	['compressor', 'Spoken Voice / Podcast', [-18, 3, 8, 100, 6, 4]],
	['compressor', 'Broadcast Voice Leveling', [-24, 4, 5, 80, 6, 6]],
	['compressor', 'Dynamic Voice Tamer', [-24, 8, 3, 100, 3, 6]],
	['compressor', 'Lead Vocal (Singing)', [-20, 3, 15, 50, 6, 4]],
	['compressor', 'Drum Bus Punch', [-18, 4, 20, 100, 0, 4]],
	['compressor', 'Mastering Glue', [-12, 2, 30, 300, 12, 2]],
	['limiter', 'Streaming Master (-1 dBTP)', [-1, 5, 100]],
	['limiter', 'Podcast Safety', [-1, 5, 150]],
	['limiter', 'ACX Peak Guard (-3 dB)', [-3, 5, 100]],
	['limiter', 'Broadcast (EBU -1 dBTP)', [-1, 10, 200]],
	['limiter', 'Lossy-Safe / Amazon (-2 dBTP)', [-2, 5, 100]],
	['limiter', 'Loud / Club', [-0.3, 1, 50]],
	['noiseGate', 'Voice / Podcast', [-45, -20, 2, 25, 150]],
	['noiseGate', 'Dialogue (Subtle)', [-55, -12, 5, 100, 300]],
	['noiseGate', 'Snare / Drum Isolation', [-18, -80, 0.5, 20, 100]],
	['noiseGate', 'Kick Drum', [-20, -80, 1, 30, 150]],
	['noiseGate', 'Guitar Amp Hum Gate', [-50, -60, 1, 50, 200]],
	['eq', 'Spoken Voice Cleanup', [[-18, -9, 0, -2, -1, 0, 3, 2, 1, 0]]],
	['eq', 'Podcast Warmth (Male)', [[-18, -6, 2, 0, -1, 0, 2, 3, 1, -2]]],
	['eq', 'Clarity / De-Mud', [[-12, -6, -2, -3, -2, 0, 2, 3, 2, 0]]],
	['eq', 'Air / Bright Vocal', [[-12, -6, 0, -1, 0, 0, 1, 2, 3, 3]]],
	['eq', 'Telephone / Lo-Fi FX', [[-18, -18, -12, 0, 3, 3, 2, 0, -18, -18]]],
	['eq', 'Playback Smile Curve', [[4, 3, 1, 0, -1, -1, 0, 1, 3, 4]]],
	['saturator', 'Subtle Warmth', [-6, 3]],
	['saturator', 'Vocal Presence', [-6, 6]],
	['saturator', 'Tape Drive', [-3, 10]],
	['saturator', 'Bass Thickener', [-6, 8]],
	['saturator', 'Aggressive Color', [-2, 15]],
	['delay', 'Slapback Vocal', [90, 0.1, 0.25]],
	['delay', 'Rockabilly Slap (Guitar)', [80, 0.05, 0.35]],
	['delay', '1/4 Note @ 120bpm', [500, 0.3, 0.22]],
	['delay', '1/8 Note @ 120bpm', [250, 0.35, 0.2]],
	['delay', 'Dotted 1/8 @ 120bpm', [375, 0.3, 0.2]],
	['delay', 'Ambient / Dub', [400, 0.6, 0.3]],
	['reverb', 'Vocal Plate', [0.5, 0.4, 1, 0.2]],
	['reverb', 'Small Room (Drums)', [0.3, 0.5, 0.8, 0.15]],
	['reverb', 'Hall / Ballad', [0.85, 0.3, 1, 0.25]],
	['reverb', 'Subtle Ambience', [0.4, 0.6, 0.7, 0.12]],
	['reverb', 'Large / Cinematic', [0.95, 0.2, 1, 0.3]],
	['noiseSuppressor', 'Factory Default', [100, 0.02, -10, 30, 20]],
	['noiseSuppressor', 'Balanced Voice', [75, 0.02, -10, 30, 20]],
	['noiseSuppressor', 'Gentle / Natural', [40, 0.02, -15, 30, 20]],
	['noiseSuppressor', 'Aggressive (Noisy Room)', [100, 0.05, -5, 20, 20]],
	['noiseSuppressor', 'Broadcast Light', [60, 0.02, -12, 30, 20]],
	['deEsser', 'Voice / Podcast', [6500, -35, 4]],
	['deEsser', 'Gentle', [7000, -30, 3]],
	['deEsser', 'Male Voice', [6000, -34, 4]],
	['deEsser', 'Female / Bright', [7500, -38, 5]],
	['deEsser', 'Aggressive', [6000, -45, 8]]
];

export const builtinPresets: readonly EffectPreset[] = Object.freeze(
	table.map(([kind, name, values]) =>
		Object.freeze({
			id: builtinPresetId(kind, name),
			kind,
			name,
			data: Object.fromEntries(fields[kind].map((field, i) => [field, values[i]])),
			createdAt: 0,
			builtin: true as const,
			version: currentPresetVersion
		})
	)
);
