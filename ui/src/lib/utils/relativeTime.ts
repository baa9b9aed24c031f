// How the pages show a past moment (a pipeline's last change, a snapshot): "12s ago", "5m ago", "3h ago",
// then the local date and time as "M/D HH:MM".

export function relativeTime(at: number, now = Date.now()): string {
	const seconds = Math.max(0, Math.floor((now - at) / 1000));
	if (seconds < 60) return `${seconds}s ago`;
	if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
	if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
	const date = new Date(at);
	const two = (n: number) => String(n).padStart(2, '0');
	return `${date.getMonth() + 1}/${date.getDate()} ${two(date.getHours())}:${two(date.getMinutes())}`;
}
