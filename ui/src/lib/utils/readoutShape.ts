// The widest text of a read-out's shape: every figure replaced by the widest figure of the UI's font (Poppins,
// whose "6" is a little wider than "0", "8" and "9" and twice as wide as "1").
export const WIDEST_FIGURE = '6';
const WIDEST_CODE = WIDEST_FIGURE.charCodeAt(0);
const ZERO = 48;
const NINE = 57;

export function readoutShape(text: string): string {
	return text.replace(/[0-9]/g, WIDEST_FIGURE);
}

/** Whether `shape` is `text`'s shape, read in place: a ticking read-out keeps its shape without making it anew. */
export function hasShape(text: string, shape: string): boolean {
	if (text.length !== shape.length) return false;
	for (let i = 0; i < text.length; i++) {
		const code = text.charCodeAt(i);
		if (shape.charCodeAt(i) !== (code >= ZERO && code <= NINE ? WIDEST_CODE : code)) return false;
	}
	return true;
}
