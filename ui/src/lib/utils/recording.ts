// The file recording node's rules: the format records and extensions, the path's extension swap, channel
// modes and their cap, the format description, the size estimate (two channels' worth per frame, as the
// panel has always estimated) and byte sizes. Pure; read by FileRecordingNode.
import type { RecordingFormat } from '$lib/nodes/nodeDataDefaults';
import { recordingChannelLimits } from '$lib/nodes/nodeShells';

export type RecordingKind = RecordingFormat['kind'];
export type ChannelMode = 'mono' | 'stereo' | 'multi';

/** The record stored when a kind is chosen. */
export const recordingFormatDefaults: Readonly<Record<RecordingKind, RecordingFormat>> = {
	wav: { kind: 'wav', bitDepth: 'f32' },
	flac: { kind: 'flac', bitDepth: 'i24', compression: 'default' },
	aiff: { kind: 'aiff', bitDepth: 'i24' },
	opus: { kind: 'opus', bitrate: 128000, application: 'audio' },
	mp3: { kind: 'mp3', bitrateKbps: 192 },
	aac: { kind: 'aac', bitrate: 192000 }
};

const extensions: Readonly<Record<RecordingKind, string>> = { wav: 'wav', flac: 'flac', aiff: 'aiff', opus: 'opus', mp3: 'mp3', aac: 'm4a' };

/** The extension a recorder writes for its format kind (wav for anything else). */
export const recordingExtension = (kind: unknown): string => extensions[kind as RecordingKind] ?? 'wav';

/** The save dialog of a recording file: one filter for the kind's extension. */
export function recordingSaveOptions(kind: unknown): { title: string; filters: { name: string; extensions: string[] }[] } {
	const extension = recordingExtension(kind);
	return { title: 'Save recording', filters: [{ name: extension.toUpperCase(), extensions: [extension] }] };
}

export const maxRecordingChannels = (kind: RecordingKind): number => recordingChannelLimits[kind] ?? 2;

/** The path with its extension replaced by `ext`, or `ext` added when the file name has none. */
export function replaceExtension(path: string, ext: string): string {
	const separator = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
	const dot = path.lastIndexOf('.');
	return dot > separator ? path.slice(0, dot + 1) + ext : `${path}.${ext}`;
}

export const channelModeOf = (channels: number): ChannelMode => (channels <= 1 ? 'mono' : channels === 2 ? 'stereo' : 'multi');

/** How many input handles the node offers. */
export function handleCap(channels: number, kind: RecordingKind): number {
	const mode = channelModeOf(channels);
	return mode === 'mono' ? 1 : mode === 'stereo' ? 2 : maxRecordingChannels(kind);
}

/** The channel count a mode picked in the panel gives. */
export function channelsForMode(mode: ChannelMode, current: number, kind: RecordingKind): number {
	const requested = mode === 'mono' ? 1 : mode === 'stereo' ? 2 : Math.max(3, current);
	return Math.min(requested, maxRecordingChannels(kind));
}

/** The channel number of an input handle "ch{N}", or null. */
export function handleChannel(handle: string | null | undefined): number | null {
	const match = /^ch(\d+)$/.exec(handle ?? '');
	return match ? Number(match[1]) : null;
}

/** In multi mode the count follows the wiring: the highest wired channel, at least 3, at most the ceiling. */
export function multiChannels(wiredHandles: readonly (string | null | undefined)[], kind: RecordingKind): number {
	const highest = Math.max(0, ...wiredHandles.map((h) => handleChannel(h) ?? 0));
	return Math.max(3, Math.min(highest, maxRecordingChannels(kind)));
}

const depthWord = (depth: string): string => (depth === 'i24' ? '24-bit' : '16-bit');

export function describeRecordingFormat(format: RecordingFormat): string {
	switch (format.kind) {
		case 'wav':
			return format.bitDepth === 'i16' ? 'WAV PCM 16-bit' : format.bitDepth === 'i24' ? 'WAV PCM 24-bit' : 'WAV 32-bit float';
		case 'flac':
			return `FLAC ${depthWord(format.bitDepth)} · ${format.compression}`;
		case 'opus':
			return `Opus ${Math.round(format.bitrate / 1000)} kbps · ${format.application}`;
		case 'mp3':
			return `MP3 ${format.bitrateKbps} kbps`;
		case 'aac':
			return `AAC ${Math.round(format.bitrate / 1000)} kbps · M4A`;
		case 'aiff':
			return `AIFF PCM ${depthWord(format.bitDepth)}`;
	}
}

export const layoutWord = (channels: number): string => (channels <= 1 ? 'mono' : channels === 2 ? 'stereo' : `${channels} ch`);

/** The file size after `frames` frames at `sampleRate` (48000 while unknown). */
export function estimateRecordingBytes(format: RecordingFormat, frames: number, sampleRate: number): number {
	const seconds = frames / (sampleRate > 0 ? sampleRate : 48000);
	const pcm = (depth: string) => (depth === 'i16' ? 4 : depth === 'i24' ? 6 : 8);
	switch (format.kind) {
		case 'wav':
			return frames * pcm(format.bitDepth) + (format.bitDepth === 'f32' ? 58 : 44);
		case 'flac':
			return Math.round(frames * pcm(format.bitDepth) * 0.6 + 4096);
		case 'opus':
			return Math.round((format.bitrate / 8) * seconds * 1.05 + 4096);
		case 'mp3':
			return Math.round(((format.bitrateKbps * 1000) / 8) * seconds + 512);
		case 'aac':
			return Math.round((format.bitrate / 8) * seconds * 1.03 + 4096);
		case 'aiff':
			return frames * pcm(format.bitDepth) + 54;
	}
}

export function formatByteSize(bytes: number): string {
	if (bytes < 1024) return `${bytes} B`;
	if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
	if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
	return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

/** Whether two format records differ in any field. */
export function formatsDiffer(a: RecordingFormat, b: RecordingFormat): boolean {
	const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
	return [...keys].some((key) => (a as Record<string, unknown>)[key] !== (b as Record<string, unknown>)[key]);
}

/** What a recorder's panel shows after a report of its recorder. */
export interface RecorderView {
	frames: number;
	sampleRate: number;
	recording: boolean;
	/** Why the recording failed (to start, or while writing), as the engine words it; null while all is well. */
	error: string | null;
}

/** The panel's view after `report`: recording until the last report ("stopped"), and a report with an error (a
 * recorder that could not start, a take that could not be written or finished) is a failure, never a recording. */
export function recorderView(report: { frames: number; sampleRate: number; stopped?: boolean; error?: string }): RecorderView {
	const error = typeof report.error === 'string' && report.error !== '' ? report.error : null;
	return { frames: report.frames, sampleRate: report.sampleRate, recording: error === null && report.stopped !== true, error };
}
