// The accelerator of a key press and its display text.
import { describe, expect, it } from 'vitest';
import { acceleratorOf, formatHotkey, modifierOnlyKeyCodes } from './hotkeys';

const press = (code: string, mods: Partial<Record<'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
	metaKey: false,
	ctrlKey: false,
	altKey: false,
	shiftKey: false,
	code,
	...mods
});

describe('hotkeys', () => {
	it.each([
		[press('KeyM', { ctrlKey: true, shiftKey: true }), 'Control+Shift+KeyM'],
		[press('F5'), 'F5'],
		[press('Digit1', { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }), 'Command+Control+Alt+Shift+Digit1']
	])('%j is %s', (event, accelerator) => expect(acceleratorOf(event)).toBe(accelerator));

	it.each([
		['Control+Shift+KeyM', '⌃ ⇧ M'],
		['Command+Digit1', '⌘ 1'],
		['Alt+Numpad0', '⌥ Num 0'],
		['ArrowUp', 'Up'],
		['F5', 'F5'],
		['Space', 'Space']
	])('%s shows %s', (accelerator, text) => expect(formatHotkey(accelerator)).toBe(text));

	it('names the keys that cannot be bound alone', () => {
		expect(modifierOnlyKeyCodes).toContain('ShiftLeft');
		expect(modifierOnlyKeyCodes).not.toContain('KeyM');
	});
});
