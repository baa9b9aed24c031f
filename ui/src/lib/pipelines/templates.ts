// The wired layouts a new pipeline can start from, and the building of a pipeline record from one. Template
// keys only wire the cables; every node gets a fresh id, and its data is the kind's defaults with the
// template's values laid over them.
import { createId } from '$lib/utils/ids';
import { withNodeDefaults, type NodeData } from '$lib/nodes/nodeDataDefaults';
import { PIPELINE_DOCUMENT_VERSION, type PipelineRecord } from '$lib/persistence/pipelineStorage';
import type { DocumentEdge, DocumentNode } from '$lib/utils/pipelineDocument';

export const TEMPLATE_COLUMN_SPACING = 300;
export const TEMPLATE_ROW_UNIT = 280;

export type TemplateAccent = 'neutral' | 'emerald' | 'sky' | 'violet' | 'amber' | 'rose';

export interface TemplateNode {
	key: string;
	kind: string;
	position: { x: number; y: number };
	data?: NodeData;
}

export interface TemplateEdge {
	from: string;
	to: string;
	fromCh?: number;
	toCh?: number;
	toHandle?: string;
}

export interface PipelineTemplate {
	id: string;
	accent: TemplateAccent;
	name: string;
	description: string;
	nodes: TemplateNode[];
	edges: TemplateEdge[];
}

const col = (n: number) => n * TEMPLATE_COLUMN_SPACING;
const LOW = 1.6 * TEMPLATE_ROW_UNIT;
const MIDDLE = 0.8 * TEMPLATE_ROW_UNIT;
const at = (column: number, y = 0) => ({ x: col(column), y });

export const PIPELINE_TEMPLATES: readonly PipelineTemplate[] = [
	{ id: 'blank', accent: 'neutral', name: 'Blank', description: 'An empty canvas.', nodes: [], edges: [] },
	{
		id: 'push-to-talk',
		accent: 'emerald',
		name: 'Push to talk',
		description: 'Mic straight to your virtual mic, muted by default so you decide when to speak.',
		nodes: [
			{ key: 'mic', kind: 'microphone', position: at(0) },
			// Muted, as the description promises: the microphone is not live until the user unmutes it.
			{ key: 'mute', kind: 'mute', position: at(1), data: { muted: true } },
			{ key: 'spk', kind: 'speaker', position: at(2) }
		],
		edges: [
			{ from: 'mic', to: 'mute' },
			{ from: 'mute', to: 'spk' }
		]
	},
	{
		id: 'voice-ducking',
		accent: 'sky',
		name: 'Voice ducking',
		description: 'Talking automatically lowers app audio, so game or music volume drops while you speak.',
		nodes: [
			{ key: 'mic', kind: 'microphone', position: at(0) },
			{ key: 'mute', kind: 'mute', position: at(1) },
			{ key: 'app', kind: 'appAudio', position: at(0, LOW) },
			{
				key: 'comp',
				kind: 'compressor',
				position: at(1, LOW),
				data: { thresholdDb: -35, ratio: 5, attackMs: 100, releaseMs: 1000, kneeDb: 0, makeupDb: 0 }
			},
			{ key: 'spk', kind: 'speaker', position: at(2, MIDDLE) }
		],
		edges: [
			{ from: 'mic', to: 'mute' },
			{ from: 'mute', to: 'spk' },
			{ from: 'mute', to: 'spk', toCh: 2 },
			{ from: 'mic', to: 'comp', toHandle: 'sidechain' },
			{ from: 'app', to: 'comp' },
			{ from: 'app', to: 'comp', fromCh: 2, toCh: 2 },
			{ from: 'comp', to: 'spk' },
			{ from: 'comp', to: 'spk', fromCh: 2, toCh: 2 }
		]
	},
	{
		id: 'safe-game-audio',
		accent: 'violet',
		name: 'Safe game audio',
		description: 'App audio capped by a limiter so sudden loud sounds never blast your speakers.',
		nodes: [
			{ key: 'app', kind: 'appAudio', position: at(0) },
			{ key: 'lim', kind: 'limiter', position: at(1) },
			{ key: 'spk', kind: 'speaker', position: at(2) }
		],
		edges: [
			{ from: 'app', to: 'lim' },
			{ from: 'lim', to: 'spk' }
		]
	},
	{
		id: 'clean-mic',
		accent: 'amber',
		name: 'Clean mic',
		description: 'Mic with clicks and background noise stripped before it reaches your virtual mic.',
		nodes: [
			{ key: 'mic', kind: 'microphone', position: at(0) },
			{ key: 'declick', kind: 'declick', position: at(1) },
			{ key: 'gate', kind: 'noiseGate', position: at(2) },
			{ key: 'spk', kind: 'speaker', position: at(3) }
		],
		edges: [
			{ from: 'mic', to: 'declick' },
			{ from: 'declick', to: 'gate' },
			{ from: 'gate', to: 'spk' }
		]
	},
	{
		id: 'full-voice-and-ducking',
		accent: 'rose',
		name: 'Full voice + ducking',
		description: 'Mic denoised and ducking app audio when you speak, app audio limited so it never overloads.',
		nodes: [
			{ key: 'mic', kind: 'microphone', position: at(0) },
			{ key: 'ns', kind: 'noiseSuppressor', position: at(1) },
			{ key: 'comp', kind: 'compressor', position: at(2) },
			{ key: 'app', kind: 'appAudio', position: at(0, LOW) },
			{ key: 'lim', kind: 'limiter', position: at(2, LOW) },
			{ key: 'spk', kind: 'speaker', position: at(3, MIDDLE) }
		],
		edges: [
			{ from: 'mic', to: 'ns' },
			{ from: 'ns', to: 'comp' },
			{ from: 'comp', to: 'spk' },
			{ from: 'comp', to: 'spk', toCh: 2 },
			{ from: 'app', to: 'comp', toHandle: 'sidechain' },
			{ from: 'app', to: 'lim' },
			{ from: 'app', to: 'lim', fromCh: 2, toCh: 2 },
			{ from: 'lim', to: 'spk' },
			{ from: 'lim', to: 'spk', fromCh: 2, toCh: 2 }
		]
	}
];

export function findTemplate(id: unknown): PipelineTemplate | undefined {
	return PIPELINE_TEMPLATES.find((template) => template.id === id);
}

/** The distinct node kinds of a template in order of first appearance. */
export function templateKinds(template: PipelineTemplate): string[] {
	return [...new Set(template.nodes.map((node) => node.kind))];
}

/** A new pipeline record wired as the template, named `name`. */
export function instantiateTemplate(template: PipelineTemplate, name: string): PipelineRecord {
	const ids = new Map(template.nodes.map((node) => [node.key, createId()]));
	const nodes: DocumentNode[] = template.nodes.map((node) => ({
		id: ids.get(node.key)!,
		kind: node.kind,
		position: { ...node.position },
		data: withNodeDefaults(node.kind, node.data ?? {}) ?? {}
	}));
	const edges: DocumentEdge[] = template.edges.map((edge) => {
		const source = ids.get(edge.from)!;
		const target = ids.get(edge.to)!;
		const sourceHandle = `ch${edge.fromCh ?? 1}`;
		const targetHandle = edge.toHandle ?? `ch${edge.toCh ?? 1}`;
		return { id: `${source}-${sourceHandle}-${target}-${targetHandle}`, source, sourceHandle, target, targetHandle };
	});
	const now = Date.now();
	return { id: createId(), name, nodes, edges, createdAt: now, updatedAt: now, version: PIPELINE_DOCUMENT_VERSION };
}
