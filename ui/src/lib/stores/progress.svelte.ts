// The progress reports of the engine's recorders, audio-file players and speech streams, handed to the panels that
// show them: a panel subscribes to the reports of its own node (a speech node to those of its event and language),
// and each report goes straight to that panel. One native subscription per event serves every panel, from the first
// panel that subscribes to the last that leaves, as the meter feeds do.
import { backend } from '$lib/backend/backend';
import type { AudioFileProgressEvent, RecorderProgressEvent, TtsStreamStatus } from '$lib/backend/types';
import { MeterFeed } from './meters.svelte';

/** What a speech stream's reports are filed under: its event and its language. */
export const ttsStreamKey = (eventId: string, language: string): string => `${eventId}\n${language}`;

export const progress = {
	/** "audio://recorder_progress", by recorder node. */
	recorder: new MeterFeed<RecorderProgressEvent>(backend.onRecorderProgress),
	/** "audio://audio_file_progress", by audio-file node. */
	audioFile: new MeterFeed<AudioFileProgressEvent>(backend.onAudioFileProgress),
	/** "audio://tts_status", by `ttsStreamKey`. */
	tts: new MeterFeed<TtsStreamStatus>(backend.onTtsStatus, undefined, (status) => ttsStreamKey(status.eventId, status.language))
};
