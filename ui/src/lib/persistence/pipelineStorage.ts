// Stateless operations on the store file "pipelines.json": pipeline records, snapshots, the workspace scope
// that owns each pipeline, the adoption of local pipelines into the first team scope, the last loaded scope and
// the active pipeline. Every operation runs alone through one serial queue and saves the file before it ends.
import { StoreFile } from '$lib/backend/storeFile';
import {
	currentDocumentVersion,
	dropDanglingEdges,
	isNewerThanSupported,
	isPipelineDocument,
	migrateDocument,
	type PipelineDocument
} from '$lib/utils/pipelineDocument';
import { serialQueue } from '$lib/utils/serialQueue';
import { LOCAL_SCOPE, readScope, sameScope, type WorkspaceScope } from '$lib/utils/workspaceScope';
import { appSettings } from '$lib/stores/appSettings.svelte';

export type PipelineRecord = PipelineDocument;

export interface PipelineSnapshot {
	takenAt: number;
	pipeline: PipelineRecord;
}

export const PIPELINE_DOCUMENT_VERSION = currentDocumentVersion;
export const FOREIGN_PIPELINE = 'This pipeline belongs to a different organization or team.';
export const PIPELINE_NOT_FOUND = 'Pipeline not found.';

const PIPELINE = 'pipeline:';
const SNAPSHOTS = 'snapshots:';
const SCOPE = 'pipelineScope:';
const ADOPTION = 'pipelineLocalAdoption:';
const LAST_SCOPE = 'lastPipelineScope';
const ACTIVE = 'activePipelineId';

const FILE_NAME = 'pipelines.json';
const file = new StoreFile(FILE_NAME);
// The shell notes here every store file it found damaged and moved aside, by store name.
const damageNotices = new StoreFile('damaged-stores.json');

/** A damaged "pipelines.json" the shell moved aside: the file that holds the old bytes, when, and what came back. */
export interface DamagedStoreNotice {
	file: string;
	movedAt: number;
	recovered: number;
}

function isDamagedStoreNotice(value: unknown): value is DamagedStoreNotice {
	const v = value as DamagedStoreNotice;
	return typeof v === 'object' && v !== null && typeof v.file === 'string' && typeof v.movedAt === 'number' && typeof v.recovered === 'number';
}
const enqueue = serialQueue();

/** A stored value as callers get it: invalid gives null, a newer version stays as stored, others are migrated. */
export function readPipelineRecord(value: unknown): PipelineRecord | null {
	if (!isPipelineDocument(value)) return null;
	if (isNewerThanSupported(value)) return value;
	return dropDanglingEdges(migrateDocument(value));
}

type Claim = 'owned' | 'foreign' | 'claimed';

/** Ownership test; a pipeline without a recorded scope is claimed for this one (the caller saves). */
async function claimPipeline(id: string, scope: WorkspaceScope): Promise<Claim> {
	const recorded = readScope(await file.get(SCOPE + id));
	if (recorded) return sameScope(recorded, scope) ? 'owned' : 'foreign';
	await file.set(SCOPE + id, scope);
	return 'claimed';
}

async function assertPipelineInScope(id: string, scope: WorkspaceScope): Promise<Claim> {
	const claim = await claimPipeline(id, scope);
	if (claim === 'foreign') throw new Error(FOREIGN_PIPELINE);
	return claim;
}

/** The order of every pipeline list: newest updatedAt first. */
export function byNewest(a: PipelineRecord, b: PipelineRecord): number {
	return b.updatedAt - a.updatedAt;
}

export const pipelineStorage = {
	emptyPipeline(id: string, name: string): PipelineRecord {
		const now = Date.now();
		return { id, name, nodes: [], edges: [], createdAt: now, updatedAt: now, version: PIPELINE_DOCUMENT_VERSION };
	},

	/** The damaged copies of the store file the shell has kept, oldest first, until the user dismisses them. */
	damagedFiles: (): Promise<DamagedStoreNotice[]> =>
		enqueue(async () => {
			await file.open();
			const list = await damageNotices.get(FILE_NAME);
			return Array.isArray(list) ? list.filter(isDamagedStoreNotice) : [];
		}),

	/** Forgets the notices (the damaged copies themselves stay where they are). */
	dismissDamagedFiles: (): Promise<void> =>
		enqueue(async () => {
			await damageNotices.delete(FILE_NAME);
			await damageNotices.save();
		}),

	getLastScope: (): Promise<WorkspaceScope> => enqueue(async () => readScope(await file.get(LAST_SCOPE)) ?? { ...LOCAL_SCOPE }),

	setLastScope: (scope: WorkspaceScope): Promise<void> =>
		enqueue(async () => {
			await file.set(LAST_SCOPE, scope);
			await file.save();
		}),

	adoptLocalPipelines: (scope: WorkspaceScope): Promise<string[]> =>
		enqueue(async () => {
			if (sameScope(scope, LOCAL_SCOPE)) return [];
			const entries = await file.entries();
			const scopes = new Map<string, WorkspaceScope | null>();
			const marked = new Set<string>();
			for (const [key, value] of entries) {
				if (key.startsWith(SCOPE)) scopes.set(key.slice(SCOPE.length), readScope(value));
				else if (key.startsWith(ADOPTION) && value === true) marked.add(key.slice(ADOPTION.length));
			}
			const adopted: string[] = [];
			for (const [key, value] of entries) {
				if (!key.startsWith(PIPELINE) || !isPipelineDocument(value)) continue;
				const id = key.slice(PIPELINE.length);
				const recorded = scopes.get(id) ?? null;
				if (!recorded || sameScope(recorded, LOCAL_SCOPE) || marked.has(id)) {
					await file.set(SCOPE + id, scope);
					await file.set(ADOPTION + id, true);
					adopted.push(id);
				}
			}
			if (adopted.length) await file.save();
			return adopted;
		}),

	finalizeLocalAdoption: (scope: WorkspaceScope, ids: string[]): Promise<void> =>
		enqueue(async () => {
			if (!ids.length) return;
			let deleted = false;
			for (const id of ids) {
				if (!sameScope(readScope(await file.get(SCOPE + id)), scope)) continue;
				if ((await file.get(ADOPTION + id)) === undefined) continue;
				await file.delete(ADOPTION + id);
				deleted = true;
			}
			if (deleted) await file.save();
		}),

	getActivePipelineId: (scope: WorkspaceScope): Promise<string | null> =>
		enqueue(async () => {
			const value = await file.get<{ id?: unknown; scope?: unknown }>(ACTIVE);
			if (!value || typeof value !== 'object' || typeof value.id !== 'string') return null;
			return sameScope(readScope(value.scope), scope) ? value.id : null;
		}),

	setActivePipelineId: (scope: WorkspaceScope, id: string | null): Promise<void> =>
		enqueue(async () => {
			if (id === null) await file.delete(ACTIVE);
			else await file.set(ACTIVE, { id, scope });
			await file.save();
		}),

	list: (scope: WorkspaceScope): Promise<PipelineRecord[]> =>
		enqueue(async () => {
			const entries = await file.entries();
			const scopes = new Map<string, WorkspaceScope>();
			for (const [key, value] of entries) {
				const recorded = key.startsWith(SCOPE) ? readScope(value) : null;
				if (recorded) scopes.set(key.slice(SCOPE.length), recorded);
			}
			const result: PipelineRecord[] = [];
			let claimed = false;
			for (const [key, value] of entries) {
				if (!key.startsWith(PIPELINE)) continue;
				const record = readPipelineRecord(value);
				if (!record) continue;
				const id = key.slice(PIPELINE.length);
				let owner = scopes.get(id);
				if (!owner) {
					await file.set(SCOPE + id, scope);
					owner = scope;
					claimed = true;
				}
				if (sameScope(owner, scope)) result.push(record);
			}
			if (claimed) await file.save();
			return result.sort(byNewest);
		}),

	get: (scope: WorkspaceScope, id: string): Promise<PipelineRecord | null> =>
		enqueue(async () => {
			const record = readPipelineRecord(await file.get(PIPELINE + id));
			if (!record) return null;
			const claim = await claimPipeline(id, scope);
			if (claim === 'foreign') return null;
			if (claim === 'claimed') await file.save();
			return record;
		}),

	save: (scope: WorkspaceScope, record: PipelineRecord): Promise<void> =>
		enqueue(async () => {
			await assertPipelineInScope(record.id, scope);
			await file.set(PIPELINE + record.id, { ...dropDanglingEdges(record), version: PIPELINE_DOCUMENT_VERSION });
			await file.save();
		}),

	remove: (scope: WorkspaceScope, id: string): Promise<void> =>
		enqueue(async () => {
			if (!isPipelineDocument(await file.get(PIPELINE + id))) return;
			await assertPipelineInScope(id, scope);
			for (const prefix of [PIPELINE, SNAPSHOTS, SCOPE, ADOPTION]) await file.delete(prefix + id);
			await file.save();
		}),

	listSnapshots: (scope: WorkspaceScope, id: string): Promise<PipelineSnapshot[]> =>
		enqueue(async () => {
			if (!isPipelineDocument(await file.get(PIPELINE + id))) return [];
			const claim = await claimPipeline(id, scope);
			if (claim === 'foreign') return [];
			if (claim === 'claimed') await file.save();
			const stored = await file.get(SNAPSHOTS + id);
			return Array.isArray(stored) ? (stored as PipelineSnapshot[]) : [];
		}),

	addSnapshot: (scope: WorkspaceScope, record: PipelineRecord): Promise<void> =>
		enqueue(async () => {
			if (!isPipelineDocument(await file.get(PIPELINE + record.id))) throw new Error(PIPELINE_NOT_FOUND);
			await assertPipelineInScope(record.id, scope);
			const stored = await file.get(SNAPSHOTS + record.id);
			const snapshots = [...(Array.isArray(stored) ? stored : []), { takenAt: Date.now(), pipeline: record }];
			const limit = Math.max(1, appSettings.maxSnapshots);
			if (snapshots.length > limit) snapshots.splice(0, snapshots.length - limit);
			await file.set(SNAPSHOTS + record.id, snapshots);
			await file.save();
		})
};
