// The recording node's rules: extensions and their swap, channel modes, caps and the wiring rule, the format
// descriptions, the size estimates and byte sizes, and what the panel makes of its recorder's reports.
import { describe, expect, it } from 'vitest';
import type { RecordingFormat } from '$lib/nodes/nodeDataDefaults';
import {
	channelModeOf,
	channelsForMode,
	describeRecordingFormat,
	estimateRecordingBytes,
	formatByteSize,
	formatsDiffer,
	recorderView,
	handleCap,
	maxRecordingChannels,
	multiChannels,
	recordingExtension,
	recordingFormatDefaults,
	replaceExtension,
	type RecordingKind
} from './recording';

describe('recording formats', () => {
	it.each([
		['wav', 'wav', 512],
		['flac', 'flac', 8],
		['aiff', 'aiff', 512],
		['opus', 'opus', 2],
		['mp3', 'mp3', 2],
		['aac', 'm4a', 48]
	] as const)('%s writes .%s with at most %d channels', (kind, ext, ceiling) => {
		expect(recordingExtension(kind)).toBe(ext);
		expect(maxRecordingChannels(kind)).toBe(ceiling);
		expect(recordingFormatDefaults[kind].kind).toBe(kind);
	});

	it.each([
		['/home/me/take.wav', 'mp3', '/home/me/take.mp3'],
		['/home/me/take', 'mp3', '/home/me/take.mp3'],
		['/home/me.v2/take', 'flac', '/home/me.v2/take.flac'],
		['C:\\Music\\take.final\\voice', 'opus', 'C:\\Music\\take.final\\voice.opus'],
		['C:\\Music\\voice.WAV', 'm4a', 'C:\\Music\\voice.m4a'],
		['take.', 'wav', 'take.wav']
	])('%s with %s is %s', (path, ext, result) => expect(replaceExtension(path, ext)).toBe(result));

	it.each([
		[{ kind: 'wav', bitDepth: 'i16' }, 'WAV PCM 16-bit'],
		[{ kind: 'wav', bitDepth: 'i24' }, 'WAV PCM 24-bit'],
		[{ kind: 'wav', bitDepth: 'f32' }, 'WAV 32-bit float'],
		[{ kind: 'flac', bitDepth: 'i24', compression: 'best' }, 'FLAC 24-bit · best'],
		[{ kind: 'opus', bitrate: 96000, application: 'voip' }, 'Opus 96 kbps · voip'],
		[{ kind: 'mp3', bitrateKbps: 320 }, 'MP3 320 kbps'],
		[{ kind: 'aac', bitrate: 192000 }, 'AAC 192 kbps · M4A'],
		[{ kind: 'aiff', bitDepth: 'i16' }, 'AIFF PCM 16-bit']
	] as [RecordingFormat, string][])('%j reads %s', (format, text) => expect(describeRecordingFormat(format)).toBe(text));
});

describe('recording channels', () => {
	it.each([
		[0, 'mono'],
		[1, 'mono'],
		[2, 'stereo'],
		[3, 'multi'],
		[9, 'multi']
	] as const)('%d channels are %s', (channels, mode) => expect(channelModeOf(channels)).toBe(mode));

	it.each([
		[1, 'wav', 1],
		[2, 'flac', 2],
		[5, 'flac', 8],
		[5, 'opus', 2]
	] as const)('%d channels of %s offer %d handles', (channels, kind, cap) => expect(handleCap(channels, kind)).toBe(cap));

	it.each([
		['mono', 5, 'wav', 1],
		['stereo', 5, 'wav', 2],
		['multi', 2, 'wav', 3],
		['multi', 7, 'wav', 7],
		['multi', 12, 'flac', 8],
		['multi', 5, 'opus', 2]
	] as const)('picking %s from %d on %s gives %d', (mode, current, kind, result) =>
		expect(channelsForMode(mode, current, kind as RecordingKind)).toBe(result)
	);

	it.each([
		[['ch1', 'ch7'], 'wav', 7],
		[['ch1'], 'wav', 3],
		[[], 'wav', 3],
		[['ch12', 'sidechain', null], 'flac', 8]
	] as const)('wired %j on %s hold %d channels', (handles, kind, channels) => expect(multiChannels(handles, kind)).toBe(channels));
});

describe('recording size', () => {
	const wav = (bitDepth: 'i16' | 'i24' | 'f32'): RecordingFormat => ({ kind: 'wav', bitDepth });
	it.each([
		[wav('f32'), 48000, 48000, 384058],
		[wav('i16'), 48000, 0, 192044],
		[wav('i24'), 100, 44100, 644],
		[{ kind: 'flac', bitDepth: 'i24', compression: 'default' }, 48000, 48000, 176896],
		[{ kind: 'opus', bitrate: 128000, application: 'audio' }, 96000, 48000, 37696],
		[{ kind: 'mp3', bitrateKbps: 192 }, 48000, 48000, 24512],
		[{ kind: 'aac', bitrate: 192000 }, 48000, 0, 28816],
		[{ kind: 'aiff', bitDepth: 'i16' }, 10, 48000, 94]
	] as [RecordingFormat, number, number, number][])('%j after %d frames at %d Hz is %d bytes', (format, frames, rate, bytes) =>
		expect(estimateRecordingBytes(format, frames, rate)).toBe(bytes)
	);

	it.each([
		[0, '0 B'],
		[1023, '1023 B'],
		[1024, '1.0 KB'],
		[384058, '375.1 KB'],
		[1024 ** 2, '1.0 MB'],
		[1024 ** 3 * 1.5, '1.50 GB']
	])('%d bytes read %s', (bytes, text) => expect(formatByteSize(bytes)).toBe(text));

	it('tells format records apart by any field', () => {
		expect(formatsDiffer({ kind: 'mp3', bitrateKbps: 192 }, { kind: 'mp3', bitrateKbps: 192 })).toBe(false);
		expect(formatsDiffer({ kind: 'mp3', bitrateKbps: 192 }, { kind: 'mp3', bitrateKbps: 320 })).toBe(true);
		expect(formatsDiffer({ kind: 'wav', bitDepth: 'i24' }, { kind: 'aiff', bitDepth: 'i24' })).toBe(true);
	});
});

describe('recorder reports', () => {
	it.each([
		[{ nodeId: 'r', frames: 48000, sampleRate: 48000 }, { frames: 48000, sampleRate: 48000, recording: true, error: null }],
		[{ nodeId: 'r', frames: 96000, sampleRate: 48000, stopped: true }, { frames: 96000, sampleRate: 48000, recording: false, error: null }],
		// A recorder that could not start: one report, frames 0, stopped, with the reason.
		[
			{ nodeId: 'r', frames: 0, sampleRate: 48000, stopped: true, error: 'audio stream error: create /ro/take.wav: Read-only file system (os error 30)' },
			{ frames: 0, sampleRate: 48000, recording: false, error: 'audio stream error: create /ro/take.wav: Read-only file system (os error 30)' }
		],
		// A take that failed at its end (its folder was removed) keeps its length beside the reason.
		[
			{ nodeId: 'r', frames: 20480, sampleRate: 48000, stopped: true, error: 'audio stream error: flush wav: the file is no longer at its path' },
			{ frames: 20480, sampleRate: 48000, recording: false, error: 'audio stream error: flush wav: the file is no longer at its path' }
		],
		// An error is never a recording, even without "stopped".
		[{ nodeId: 'r', frames: 0, sampleRate: 48000, error: 'x' }, { frames: 0, sampleRate: 48000, recording: false, error: 'x' }]
	])('%j shows %j', (report, view) => expect(recorderView(report)).toEqual(view));
});
