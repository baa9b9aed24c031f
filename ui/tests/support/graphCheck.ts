// Runs a graph through the native graph reader (tools/graph-check, path in TESSEL_GRAPH_CHECK) and returns the
// ids of the runtime graph's inputs, outputs and nodes; a refusal fails with the reader's message.
import { execFileSync } from 'node:child_process';

export const graphCheckTool = process.env.TESSEL_GRAPH_CHECK;

export function runtimeIds(graph: unknown, what: string): string[] {
	let output: string;
	try {
		output = execFileSync(graphCheckTool!, { input: JSON.stringify(graph), encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
	} catch (error) {
		throw new Error(`graph-check refused ${what}: ${(error as { stderr?: string }).stderr}`);
	}
	const runtime = JSON.parse(output);
	return [...runtime.inputs, ...runtime.outputs, ...runtime.nodes].map((entry: { id: string }) => entry.id);
}
