// The network nodes' pure rules: link quality from loss and ping, the smoothed loss of cumulative counters, the
// byte-rate text and its measurement from polled counters, port and channel-count parsing, and the option
// tables of codec, bit rate and Opus mode. Used by the sender and receiver nodes (and the WebRTC node's stats).
import { parseChannelHandle } from '$lib/nodes/channels';
import type { NetCodec, OpusApplication } from '$lib/nodes/nodeDataDefaults';

export type QualityGrade = 'good' | 'fair' | 'poor';

function lossLevel(loss: number): number {
	if (loss < 0.01) return 4;
	if (loss < 0.03) return 3;
	if (loss < 0.08) return 2;
	if (loss < 0.2) return 1;
	return 0;
}

function pingLevel(ping: number): number {
	if (ping < 60) return 4;
	if (ping < 120) return 3;
	if (ping < 200) return 2;
	if (ping < 350) return 1;
	return 0;
}

/** The lower of the loss and ping levels present (0..4); a ping counts only above 0; null with neither. */
export function qualityLevel(loss: number | null | undefined, ping: number | null | undefined): number | null {
	const levels: number[] = [];
	if (loss !== null && loss !== undefined && Number.isFinite(loss)) levels.push(lossLevel(loss));
	if (ping !== null && ping !== undefined && Number.isFinite(ping) && ping > 0) levels.push(pingLevel(ping));
	return levels.length === 0 ? null : Math.min(...levels);
}

/** Bars lit for a level: level / 4 of `bars`, halves rounded up; 0 without a level. */
export const litBars = (level: number | null, bars = 4): number => (level === null ? 0 : Math.round((level / 4) * bars));

export function qualityGrade(level: number | null): QualityGrade | null {
	if (level === null) return null;
	return level >= 3 ? 'good' : level === 2 ? 'fair' : 'poor';
}

export const qualityTooltip = (level: number | null): string => (level === null ? 'no data' : `quality ${Math.round(level)}/4`);

/** The loss fraction of one link, smoothed over its polls; restarted counters start the smoothing afresh. */
export class LossTracker {
	private prevPackets = 0;
	private prevLost = 0;
	private ema: number | null = null;

	constructor(private readonly alpha = 0.3) {}

	update(packets: number, lost: number): number {
		if (packets < this.prevPackets || lost < this.prevLost) {
			this.prevPackets = packets;
			this.prevLost = lost;
			this.ema = null;
			return 0;
		}
		const received = packets - this.prevPackets;
		const missing = lost - this.prevLost;
		this.prevPackets = packets;
		this.prevLost = lost;
		if (received + missing <= 0) return this.ema ?? 0;
		const sample = missing / (received + missing);
		this.ema = this.ema === null ? sample : this.alpha * sample + (1 - this.alpha) * this.ema;
		return this.ema;
	}

	reset(): void {
		this.prevPackets = 0;
		this.prevLost = 0;
		this.ema = null;
	}
}

export function formatByteRate(rate: number): string {
	if (!(rate >= 1)) return '0 B/s';
	if (rate < 1024) return `${Math.round(rate)} B/s`;
	if (rate < 1024 * 1024) return `${(rate / 1024).toFixed(1)} kB/s`;
	return `${(rate / (1024 * 1024)).toFixed(2)} MB/s`;
}

/** A rate in bytes per second from cumulative byte counters read about once a second. */
export class ByteRateMeter {
	private bytes = 0;
	private at = 0;
	rate = 0;

	/** One reading: the counter, or null when the poll gave no data; `now` in ms of a monotonic clock. */
	read(bytes: number | null, now: number): number {
		if (bytes === null) {
			this.rate = 0;
			this.bytes = 0;
			this.at = now;
			return this.rate;
		}
		if (this.at > 0 && bytes >= this.bytes && now > this.at) this.rate = ((bytes - this.bytes) * 1000) / (now - this.at);
		this.bytes = bytes;
		this.at = now;
		return this.rate;
	}
}

/** A typed port: the whole number below it, kept to 1..65535; not a number (and 0) gives 1. */
export function parsePort(text: string): number {
	const value = Math.floor(Number(text));
	if (!Number.isFinite(value) || value < 1) return 1;
	return Math.min(value, 65535);
}

/** A port field's commit: the typed text parsed, written when it changed, and shown as stored. */
export function portCommit(current: () => number, write: (port: number) => void): (text: string) => string {
	return (text) => {
		const next = parsePort(text);
		if (next !== current()) write(next);
		return String(next);
	};
}

/** The highest channel number among the given handles ("ch<N>"), 0 when none. */
export function highestChannel(handles: readonly (string | null | undefined)[]): number {
	let highest = 0;
	for (const handle of handles) highest = Math.max(highest, parseChannelHandle(handle) ?? 0);
	return highest;
}

export const clampChannels = (count: number): number => Math.min(255, Math.max(1, Math.floor(count)));

/** The counters of one stats poll as the node reads them, or null for no data (a failure or an empty reply). */
export function statsCounters<K extends string>(reply: unknown, keys: readonly K[]): Record<K, number> | null {
	if (typeof reply !== 'object' || reply === null) return null;
	const record = reply as Record<string, unknown>;
	const out = {} as Record<K, number>;
	for (const key of keys) {
		const value = record[key];
		out[key] = typeof value === 'number' && Number.isFinite(value) ? value : 0;
	}
	return typeof record.bytes === 'number' ? out : null;
}

export const codecOptions: { value: NetCodec; label: string; subtitle: string }[] = [
	{ value: 'opus', label: 'Opus', subtitle: 'compressed' },
	{ value: 'pcm-f32', label: 'PCM', subtitle: 'f32' },
	{ value: 'pcm-i16', label: 'PCM', subtitle: 'i16' }
];

export const bitrateOptions = [32000, 64000, 96000, 128000].map((value) => ({ value, label: String(value / 1000) }));

export const opusModeOptions: { value: OpusApplication; label: string; subtitle: string }[] = [
	{ value: 'voip', label: 'VoIP', subtitle: 'voice' },
	{ value: 'audio', label: 'Audio', subtitle: 'music' },
	{ value: 'low-delay', label: 'Low', subtitle: 'delay' }
];
