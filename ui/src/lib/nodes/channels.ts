// Channel handles and their colours: the handle identifiers cables carry ("ch<N>", "sidechain", "mixed",
// "peer:<id>[:<n>]"), the 16-colour channel palette, labels, and the slot list a handle column shows. Pure
// helpers used by the handle columns, the level meters, the cables and the fan-out.

export const channelPalette: readonly string[] = [
	'#ef4444',
	'#3b82f6',
	'#22c55e',
	'#f59e0b',
	'#a855f7',
	'#ec4899',
	'#14b8a6',
	'#f97316',
	'#8b5cf6',
	'#06b6d4',
	'#84cc16',
	'#e11d48',
	'#0ea5e9',
	'#d946ef',
	'#10b981',
	'#eab308'
];

/** The colour of handles and cables that carry no channel number. */
export const NEUTRAL_CHANNEL_COLOR = '#a3a3a3';

const CHANNEL_HANDLE = /^ch(\d+)$/;
const PEER_CHANNEL_HANDLE = /^peer:.+:(\d+)$/;

/** The channel number of a "ch<N>" handle, or null for any other identifier. */
export function parseChannelHandle(handle: string | null | undefined): number | null {
	if (typeof handle !== 'string') return null;
	const match = CHANNEL_HANDLE.exec(handle);
	return match ? Number.parseInt(match[1], 10) : null;
}

export const channelHandleId = (channel: number): string => `ch${channel}`;

/** The palette colour of a zero-based channel index. */
export function channelColor(index: number): string {
	return channelPalette[((index % 16) + 16) % 16];
}

/** "L" and "R" when exactly two channels are shown, else "ch<index + 1>". */
export function channelLabel(index: number, count: number): string {
	if (count === 2 && index === 0) return 'L';
	if (count === 2 && index === 1) return 'R';
	return `ch${index + 1}`;
}

/** A #rrggbb colour with every component multiplied by `factor` (halves round up), in lower-case hex. */
export function darkenColor(color: string, factor = 0.6): string {
	const parts = [1, 3, 5].map((at) => Number.parseInt(color.slice(at, at + 2), 16));
	return '#' + parts.map((part) => Math.min(255, Math.floor(part * factor + 0.5)).toString(16).padStart(2, '0')).join('');
}

/** The stroke colour of a cable by its source handle. */
export function edgeColorForHandle(handle: string | null | undefined): string {
	if (!handle) return NEUTRAL_CHANNEL_COLOR;
	const channel = parseChannelHandle(handle);
	if (channel !== null) return channelColor(channel - 1);
	const peer = PEER_CHANNEL_HANDLE.exec(handle);
	if (peer) return channelColor(Number.parseInt(peer[1], 10));
	return NEUTRAL_CHANNEL_COLOR;
}

export interface ChannelSlot {
	id: string;
	ch: number;
	occupied: boolean;
}

/**
 * The rows of a channel handle column: channels 1 to the highest one in use (at least `min`, at most `max`),
 * each marked occupied when in use, plus one free row when growing and below `max`.
 */
export function channelHandleList(handles: readonly (string | null | undefined)[], grow: boolean, max = Infinity, min = 0): ChannelSlot[] {
	const used = new Set<number>();
	for (const handle of handles) {
		const channel = parseChannelHandle(handle);
		if (channel !== null && channel >= 1) used.add(channel);
	}
	const highest = used.size === 0 ? 0 : Math.max(...used);
	const count = Math.min(Math.max(highest, min), max);
	const slots: ChannelSlot[] = [];
	for (let ch = 1; ch <= count; ch++) slots.push({ id: channelHandleId(ch), ch, occupied: used.has(ch) });
	if (grow && count < max) slots.push({ id: channelHandleId(count + 1), ch: count + 1, occupied: false });
	return slots;
}

/**
 * The inline look of a channel handle (overrides the canvas's plain handle look), with the ring when armed. By
 * default the handle stands 1rem outside its row, which places it. `inRow` is for a row that is not positioned
 * and lines its items up at the handle's side (the columns' rows): the handle keeps its place in the row, centred
 * by the row's alignment, and steps out by its margin to the same spot. Every positioned row is one more layer
 * that the renderer walks to paint the page and to find what a press hit.
 */
export function channelHandleStyle(color: string, side: 'source' | 'target', armed = false, inRow = false): string {
	const edge = side === 'source' ? 'right' : 'left';
	return [
		'width: 5px',
		'height: 10px',
		'min-width: 0',
		'min-height: 0',
		'border-radius: 2px',
		`background: ${color}`,
		`border: 1px solid ${darkenColor(color)}`,
		...(inRow ? ['top: auto', `${edge}: auto`, `margin-${edge}: -1rem`, `transform: translateX(${side === 'source' ? '50%' : '-50%'})`] : [`${edge}: -1rem`]),
		'z-index: 2',
		...(armed ? [`box-shadow: 0 0 0 1px var(--color-neutral-200), 0 0 0 3px ${darkenColor(color)}`] : [])
	].join('; ');
}
