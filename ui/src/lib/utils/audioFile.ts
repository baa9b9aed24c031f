// The audio file node's texts and transport arithmetic: file names, play times, the extension label and the
// 5-second skips. Pure; read by AudioFileNode and FileRecordingNode.

/** The text after the last "/" or "\" ("No file selected" without a path). */
export function fileNameOfPath(path: string | null | undefined): string {
	if (!path) return 'No file selected';
	return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** Minutes and seconds to a tenth, the seconds padded to four characters: 65.25 → "1:05.3". */
export function formatPlayTime(seconds: number): string {
	const tenths = Math.round((Number.isFinite(seconds) && seconds > 0 ? seconds : 0) * 10);
	const minutes = Math.floor(tenths / 600);
	const rest = (tenths - minutes * 600) / 10;
	return `${minutes}:${rest.toFixed(1).padStart(4, '0')}`;
}

/** The file name's extension in upper case; empty when the name has no dot after its first character. */
export function extensionLabel(path: string | null | undefined): string {
	if (!path) return '';
	const name = fileNameOfPath(path);
	const dot = name.lastIndexOf('.');
	return dot > 0 ? name.slice(dot + 1).toUpperCase() : '';
}

export const SKIP_SECONDS = 5;

export const skipBack = (position: number, sampleRate: number): number => Math.max(0, position - SKIP_SECONDS * sampleRate);

export const skipForward = (position: number, sampleRate: number, total: number): number => Math.min(total, position + SKIP_SECONDS * sampleRate);

export const framesToSeconds = (frames: number, sampleRate: number): number => (sampleRate > 0 ? frames / sampleRate : 0);
