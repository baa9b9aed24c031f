// The colour theme ("theme" in local storage, "dark" unless exactly "light"). Every value is written back and
// applied as the class "dark" on the document root, with CSS transitions suppressed during the switch.
export type Theme = 'dark' | 'light';

const KEY = 'theme';

function initialTheme(): Theme {
	try {
		return localStorage.getItem(KEY) === 'light' ? 'light' : 'dark';
	} catch {
		return 'dark';
	}
}

function applyTheme(theme: Theme): void {
	try {
		localStorage.setItem(KEY, theme);
	} catch {
		// storage unavailable: the theme lasts for this session
	}
	const root = document.documentElement;
	const freeze = document.createElement('style');
	freeze.textContent = '*, *::before, *::after { transition: none !important; }';
	document.head.appendChild(freeze);
	const change = () => root.classList.toggle('dark', theme === 'dark');
	if (typeof getComputedStyle === 'function') {
		change();
		// Reading a computed style forces the style change through before transitions come back.
		void getComputedStyle(freeze).opacity;
		freeze.remove();
	} else if (typeof requestAnimationFrame === 'function') {
		change();
		requestAnimationFrame(() => freeze.remove());
	} else {
		setTimeout(() => {
			change();
			setTimeout(() => freeze.remove(), 120);
		}, 120);
	}
}

const browser = typeof document !== 'undefined';

class ThemeStore {
	#value = $state<Theme>(browser ? initialTheme() : 'dark');

	constructor() {
		if (browser) applyTheme(this.#value);
	}

	get value(): Theme {
		return this.#value;
	}

	/** Sets the theme; the same value again changes nothing. */
	set(theme: Theme): void {
		if (theme === this.#value) return;
		this.#value = theme;
		if (browser) applyTheme(theme);
	}

	toggle(): void {
		this.set(this.#value === 'dark' ? 'light' : 'dark');
	}
}

export const themeStore = new ThemeStore();
