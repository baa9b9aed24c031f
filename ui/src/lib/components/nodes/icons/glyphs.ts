// The kinds' own line glyphs, for the subjects the icon set has none of: 16 × 16, stroke 1.5 (1.4 for the file
// recording), the secondary strokes (dashed guides, fading taps and arcs) at reduced opacity.
import type { Component } from 'svelte';
import Glyph from './Glyph.svelte';

export interface GlyphShape {
	d: string;
	opacity?: number;
	dash?: string;
	/** Filled in the text colour; 'only' without an outline. */
	filled?: boolean | 'only';
}

export type GlyphIcon = Component<{ size?: number | string }>;

const circle = (cx: number, cy: number, r: number) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
const square = (x: number, y: number, side: number) => `M${x + 1} ${y}h${side - 2}a1 1 0 0 1 1 1v${side - 2}a1 1 0 0 1-1 1h${2 - side}a1 1 0 0 1-1-1v${2 - side}a1 1 0 0 1 1-1Z`;

// A component is a function of its mount point and its props; each glyph hands both to the one drawing.
function glyph(shapes: GlyphShape[], stroke = 1.5): GlyphIcon {
	return (internals, props) => {
		Glyph(internals, {
			get size() {
				return props.size;
			},
			stroke,
			shapes
		});
		return {};
	};
}

export const SoundCircleIcon = glyph([{ d: circle(8, 8, 6.5) }, { d: 'M5.5 7v2M8 5v6M10.5 6.5v3' }]);
export const AppGridIcon = glyph([{ d: square(1.75, 1.75, 5) }, { d: square(1.75, 9.25, 5) }, { d: square(9.25, 9.25, 5) }, { d: 'M11.75 1.5 14.5 4.25 11.75 7 9 4.25Z' }]);
export const FileRecordingIcon = glyph(
	[{ d: 'M4 1.5h5.5l3 3V14a.5.5 0 0 1-.5.5H4a.5.5 0 0 1-.5-.5V2a.5.5 0 0 1 .5-.5Z' }, { d: 'M9.5 1.5v3h3' }, { d: circle(8, 10, 1.75), filled: 'only' }],
	1.4
);
export const ChannelBalanceIcon = glyph([{ d: 'M2 5h12M2 11h12' }, { d: circle(5, 5, 1.75), filled: true }, { d: circle(11, 11, 1.75), filled: true }]);
export const SaturatorIcon = glyph([{ d: 'M2 8h12', opacity: 0.4, dash: '1.5 2' }, { d: 'M2 13.5C6 13.5 6 8 8 8s2-5.5 6-5.5' }]);
export const LimiterIcon = glyph([{ d: 'M1.5 3.5h13', opacity: 0.6, dash: '1.5 1.5' }, { d: 'M1.5 13h3L6 6h4l1.5 7h3' }]);
export const CompressorIcon = glyph([{ d: 'M8.5 1.5v13', opacity: 0.6, dash: '1.5 1.5' }, { d: 'M1.5 14.5 7 9c.9-.9 2-1.4 3.2-1.7L14.5 6' }]);
export const NoiseGateIcon = glyph([{ d: 'M1.5 12.5h3V4h7v8.5h3' }]);
export const DelayIcon = glyph([{ d: 'M1.5 14h13' }, { d: 'M3 14V3' }, { d: 'M6.5 14V6', opacity: 0.8 }, { d: 'M10 14V8.5', opacity: 0.6 }, { d: 'M13.5 14v-3.5', opacity: 0.4 }]);
export const ReverbIcon = glyph([
	{ d: 'M2.5 3v10' },
	{ d: 'M5 5.5a3.5 3.5 0 0 1 0 5', opacity: 0.8 },
	{ d: 'M7.3 3.4a6.5 6.5 0 0 1 0 9.2', opacity: 0.6 },
	{ d: 'M9.6 1.5a9.5 9.5 0 0 1 0 13', opacity: 0.4 }
]);
