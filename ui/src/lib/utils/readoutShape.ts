// The widest text of a read-out's shape: every figure replaced by the widest figure of the UI's font (Poppins,
// whose "6" is a little wider than "0", "8" and "9" and twice as wide as "1").
export const WIDEST_FIGURE = '6';

export function readoutShape(text: string): string {
	return text.replace(/[0-9]/g, WIDEST_FIGURE);
}
