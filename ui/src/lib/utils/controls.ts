// The logic of the node library's shared controls, apart from their drawing: the slider's value text, field
// parsing and arrow-key steps, the search list's filter, the segmented picker's highlight cell, and the sample
// rate text of device panels. Pure.

export const clamp = (value: number, min: number, max: number): number => Math.min(max, Math.max(min, value));

/** The slider's value text: `format`, or no decimals for a step of 1 or more, one otherwise, then the unit. */
export function sliderText(value: number, step: number, unit = '', format?: (value: number) => string): string {
	if (format) return format(value);
	return (step >= 1 ? value.toFixed(0) : value.toFixed(1)) + unit;
}

/**
 * A value typed into a number field, clamped; null when the text is not a number, and for a blank text (the old
 * value stays). Read the same in every locale: a decimal comma ("-18,5") and the typographic minus ("−12") are
 * taken as the point and the hyphen-minus; a text with both a comma and a point, or two commas, is not a number.
 */
export function parseFieldValue(text: string, min: number, max: number): number | null {
	let trimmed = text.trim().replace(/^[\u2212\u2012\u2013\uFE63\uFF0D]/, '-');
	if (trimmed === '') return null;
	const commas = trimmed.split(',').length - 1;
	if (commas > 1 || (commas === 1 && trimmed.includes('.'))) return null;
	trimmed = trimmed.replace(',', '.');
	const value = Number(trimmed);
	return Number.isFinite(value) ? clamp(value, min, max) : null;
}

/**
 * The keys of a number field being edited: Enter leaves it so the typed text is read; Escape leaves it after
 * `discard`, so the old value stays.
 */
export function fieldKey(event: KeyboardEvent, discard: () => void): void {
	if (event.key !== 'Enter' && event.key !== 'Escape') return;
	if (event.key === 'Escape') discard();
	event.preventDefault();
	(event.currentTarget as HTMLInputElement).blur();
}

/** The value an arrow, Home or End key gives, or null for any other key. Alt steps ×10, Shift ×0.1 (Alt wins). */
export function sliderKeyValue(
	key: string,
	modifiers: { altKey: boolean; shiftKey: boolean },
	value: number,
	range: { min: number; max: number; step: number }
): number | null {
	if (key === 'Home') return range.min;
	if (key === 'End') return range.max;
	const direction = key === 'ArrowUp' || key === 'ArrowRight' ? 1 : key === 'ArrowDown' || key === 'ArrowLeft' ? -1 : 0;
	if (direction === 0) return null;
	const step = modifiers.altKey ? range.step * 10 : modifiers.shiftKey ? range.step * 0.1 : range.step;
	return clamp(value + direction * step, range.min, range.max);
}

export interface SelectOption {
	value: string;
	label: string;
	subtitle?: string;
	badge?: string;
	icon?: string | null;
}

/** The options whose label, subtitle and badge together contain the trimmed, lower-cased filter. */
export function filterOptions<T extends SelectOption>(options: readonly T[], filter: string): T[] {
	const wanted = filter.trim().toLowerCase();
	if (wanted === '') return [...options];
	return options.filter((option) => `${option.label} ${option.subtitle ?? ''} ${option.badge ?? ''}`.toLowerCase().includes(wanted));
}

/** Where the picker's highlight sits, in % of the grid, or null when no option is chosen. */
export function highlightCell(index: number, count: number, columns: number): { left: number; top: number; width: number; height: number } | null {
	if (index < 0) return null;
	const rows = Math.max(1, Math.ceil(count / columns));
	return { left: ((index % columns) * 100) / columns, top: (Math.floor(index / columns) * 100) / rows, width: 100 / columns, height: 100 / rows };
}

/** 48000 → "48 kHz", 44100 → "44.1 kHz", 800 → "800 Hz". */
export function formatSampleRate(rate: number): string {
	if (rate < 1000) return `${rate} Hz`;
	const khz = rate / 1000;
	return `${Number.isInteger(khz) ? khz.toFixed(0) : khz.toFixed(1)} kHz`;
}
