// The names a user reads for nodes in messages: the kind's label as the node's title shows it, with its place
// among the nodes of that kind when there are several ("Gain 2"), never the node's id. Read by the texts of
// engine errors, the cycle refusal and the start failures.
import { nodeKinds } from '$lib/nodes/nodeKinds';

interface NamedNode {
	id: string;
	kind?: string;
	type?: string;
}

const kindOf = (node: NamedNode) => String(node.kind ?? node.type ?? '');

/** The node's name among `nodes`, or null when it is not one of them. */
export function nodeName(nodes: readonly NamedNode[], id: string): string | null {
	const node = nodes.find((candidate) => candidate.id === id);
	if (!node) return null;
	const kind = kindOf(node);
	const label = nodeKinds[kind]?.label ?? kind;
	const same = nodes.filter((candidate) => kindOf(candidate) === kind);
	return same.length > 1 ? `${label} ${same.indexOf(node) + 1}` : label;
}
