// Small preferences kept as JSON texts in the web view's local storage: read once with defaults laid under
// the stored fields (unreadable text gives the defaults alone), written whole.

export function readLocalJson<T extends object>(key: string, defaults: T): T {
	try {
		const text = localStorage.getItem(key);
		const stored = text === null ? {} : JSON.parse(text);
		return typeof stored === 'object' && stored !== null && !Array.isArray(stored) ? { ...defaults, ...stored } : { ...defaults };
	} catch {
		return { ...defaults };
	}
}

export function writeLocalJson(key: string, value: object): void {
	try {
		localStorage.setItem(key, JSON.stringify(value));
	} catch {
		// Storage full or unavailable: the preference lasts for this session only.
	}
}
