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

/**
 * `text` with the names of the nodes whose ids it holds put beside it: "… node bvn4… is missing (node bvn4… is
 * “Gain”)". Ids shorter than 8 characters are left alone, so that a short id cannot match a word of the text
 * (the editor's own ids are 24 characters). The text itself is kept as it is.
 */
export function withNodeNames(text: string, nodes: readonly NamedNode[]): string {
	const named = nodes
		.filter((node) => node.id.length >= 8 && new RegExp(`(^|[^A-Za-z0-9_-])${node.id.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}($|[^A-Za-z0-9_-])`).test(text))
		.map((node) => `node ${node.id} is “${nodeName(nodes, node.id)}”`);
	return named.length === 0 ? text : `${text} (${named.join(', ')})`;
}
