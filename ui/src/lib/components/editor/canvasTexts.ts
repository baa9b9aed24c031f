// The canvas's own hints: the armed-channels line at the bottom and the refusal of a cable that would loop.

/** "1 channel armed — …", "3 channels armed — …". */
export function armedHint(count: number): string {
	return `${count} ${count === 1 ? 'channel' : 'channels'} armed — drag any one to connect them all, Esc to clear`;
}

/** Why a cable from `source` to `target` (nodes by their names) was not made. */
export function loopRefusal(source: string, target: string): string {
	if (source === target) return `A cable from “${source}” back into itself would make a loop, so it was not made.`;
	return `A cable from “${source}” to “${target}” would make a loop (“${target}” already feeds “${source}”), so it was not made.`;
}
