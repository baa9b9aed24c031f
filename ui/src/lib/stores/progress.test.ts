// The progress feeds file each report under what it belongs to: a recorder's and a file's under their node, a
// speech stream's under its event and language.
import { describe, expect, it, vi } from 'vitest';

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Listener>();
const listen = (name: string) => (callback: Listener) => {
	listeners.set(name, callback);
	return Promise.resolve(() => listeners.delete(name));
};
vi.mock('$lib/backend/backend', () => ({
	backend: {
		onRecorderProgress: listen('recorder'),
		onAudioFileProgress: listen('file'),
		onTtsStatus: listen('tts'),
		showMeterNodes: () => Promise.resolve()
	}
}));

const { progress, ttsStreamKey } = await import('./progress.svelte');
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('progress feeds', () => {
	it('hands a recorder panel its own node only, and a speech panel its own event and language only', async () => {
		const seen: string[] = [];
		const stopRecorder = progress.recorder.subscribe('rec-1', (r) => seen.push(`rec-1 ${r.frames} ${r.error ?? ''}`));
		const stopTts = progress.tts.subscribe(ttsStreamKey('ev', 'en-us'), (s) => seen.push(`tts ${s.state}`));
		await settle();
		listeners.get('recorder')!({ nodeId: 'rec-2', frames: 1, sampleRate: 48000 });
		listeners.get('recorder')!({ nodeId: 'rec-1', frames: 0, sampleRate: 48000, stopped: true, error: 'failed' });
		listeners.get('tts')!({ eventId: 'ev', language: 'de', state: 'streaming' });
		listeners.get('tts')!({ eventId: 'ev\nen-us', language: '', state: 'error' });
		listeners.get('tts')!({ eventId: 'ev', language: 'en-us', state: 'connecting' });
		expect(seen).toEqual(['rec-1 0 failed', 'tts connecting']);
		stopRecorder();
		stopTts();
		expect(listeners.has('recorder')).toBe(false);
		expect(listeners.has('tts')).toBe(false);
	});
});
