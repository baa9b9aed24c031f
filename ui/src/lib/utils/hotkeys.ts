// The mute node's keyboard shortcut texts: the accelerator of a key press (modifiers in a fixed order, then the
// physical key code) and its display form (⌘ ⌃ ⌥ ⇧ and short key names). Pure.

/** Keys that cannot be bound alone. */
export const modifierOnlyKeyCodes: readonly string[] = ['ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'CapsLock'];

/** "Command+Control+Alt+Shift+KeyM" for the modifiers held and the key's code. */
export function acceleratorOf(event: Pick<KeyboardEvent, 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'code'>): string {
	const parts: string[] = [];
	if (event.metaKey) parts.push('Command');
	if (event.ctrlKey) parts.push('Control');
	if (event.altKey) parts.push('Alt');
	if (event.shiftKey) parts.push('Shift');
	parts.push(event.code);
	return parts.join('+');
}

const symbols: Record<string, string> = { Command: '⌘', Control: '⌃', Alt: '⌥', Shift: '⇧' };

function keyName(code: string): string {
	if (symbols[code]) return symbols[code];
	if (code.startsWith('Key')) return code.slice(3);
	if (code.startsWith('Digit')) return code.slice(5);
	if (code.startsWith('Numpad')) return `Num ${code.slice(6)}`;
	if (code.startsWith('Arrow')) return code.slice(5);
	return code;
}

/** "Control+Shift+KeyM" → "⌃ ⇧ M". */
export const formatHotkey = (accelerator: string): string => accelerator.split('+').map(keyName).join(' ');
