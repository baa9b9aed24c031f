// The audio file node's texts and skips.
import { describe, expect, it } from 'vitest';
import { extensionLabel, fileNameOfPath, formatPlayTime, framesToSeconds, skipBack, skipForward } from './audioFile';

describe('audio file texts', () => {
	it.each([
		[null, 'No file selected'],
		['', 'No file selected'],
		['/music/take.wav', 'take.wav'],
		['C:\\Music\\a/b\\voice.flac', 'voice.flac'],
		['voice', 'voice']
	])('%s is named %s', (path, name) => expect(fileNameOfPath(path)).toBe(name));

	it.each([
		[0, '0:00.0'],
		[65.25, '1:05.3'],
		[59.96, '1:00.0'],
		[-3, '0:00.0'],
		[Number.NaN, '0:00.0'],
		[Infinity, '0:00.0'],
		[600.04, '10:00.0'],
		[9.95, '0:10.0']
	])('%d s reads %s', (seconds, text) => expect(formatPlayTime(seconds)).toBe(text));

	it.each([
		['/m/take.wav', 'WAV'],
		['/m/.hidden', ''],
		['C:\\Music\\take.final\\voice', ''],
		['/m/a.b.mp3', 'MP3'],
		[null, '']
	])('%s has the extension label "%s"', (path, label) => expect(extensionLabel(path)).toBe(label));
});

describe('audio file transport', () => {
	it('skips 5 s within the file', () => {
		expect(skipForward(48000 * 7, 48000, 48000 * 10)).toBe(48000 * 10);
		expect(skipForward(0, 48000, 48000 * 10)).toBe(240000);
		expect(skipBack(48000 * 3, 48000)).toBe(0);
		expect(skipBack(48000 * 8, 48000)).toBe(144000);
		expect(framesToSeconds(96000, 48000)).toBe(2);
		expect(framesToSeconds(96000, 0)).toBe(0);
	});
});
