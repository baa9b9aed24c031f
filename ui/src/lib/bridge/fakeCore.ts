// An in-page double of the native core for page tests and for running the front-end in a plain browser:
// the real command and event names, small scripted replies, a call log, and events pushed by the test.
// Tests script it through `window.__TESSEL_FAKE_CORE__` (set before the page loads) and drive it through
// `window.__tesselFakeCore` (set once the page has connected).
import { PageFacilities, type PageFacilityOptions } from './pageFacilities';
import { EventHub } from './eventHub';
import { CommandFailure, type CommandFacts } from './commandFailure';
import { FakeRooms, fakeRoomCommands } from './fakeRooms';
import type { Transport } from './transport';

export type FakeHandler = (args: Record<string, unknown>, core: FakeCoreControl) => unknown;

export interface FakeCoreScript extends PageFacilityOptions {
	/** Replies by command name, replacing the built-in ones. A handler that throws answers with that error. */
	handlers?: Record<string, FakeHandler>;
}

export interface FakeCoreControl {
	readonly calls: { command: string; args: Record<string, unknown> }[];
	readonly facilities: PageFacilities;
	handle(command: string, handler: FakeHandler): void;
	emit(event: string, payload: unknown): void;
	/** A failure with facts beside its text, as the core sends some (`throw core.fail(text, facts)`). */
	fail(text: string, facts: CommandFacts): CommandFailure;
	/** Number of live subscriptions to an event. */
	listeners(event: string): number;
	running: string | null;
	/** The WebRTC rooms: remote peers joining and leaving, their figures, dashboard input's availability. */
	readonly webrtc: FakeRooms;
}

const SIGNED_OUT = { phase: 'signed_out', teams: [] };

/** Device volumes the fake's devices were set to, by "kind:name". */
const deviceVolumes = new Map<string, { scalar: number; db: number }>();

const builtInHandlers: Record<string, FakeHandler> = {
	auth_status: () => SIGNED_OUT,
	auth_begin_login: () => ({ phase: 'authorizing', teams: [], message: 'Finish signing in in your browser.' }),
	auth_cancel_login: () => SIGNED_OUT,
	auth_refresh: () => SIGNED_OUT,
	auth_sign_out: () => SIGNED_OUT,
	auth_select_team: () => {
		throw 'team not found';
	},
	active_pipeline_id: (_args, core) => core.running,
	is_pipeline_running: (_args, core) => core.running !== null,
	start_pipeline: (args, core) => {
		if (core.running !== null) throw 'already running';
		core.running = String(args.pipelineId);
		core.emit('audio://state', { kind: 'started', pipelineId: core.running });
		return null;
	},
	stop_pipeline: (_args, core) => {
		core.running = null;
		core.emit('audio://state', { kind: 'stopped' });
		return null;
	},
	reconcile_pipeline: (_args, core) => {
		if (core.running === null) throw core.fail('not running', { notRunning: true });
		return null;
	},
	output_latency_ms: (_args, core) => (core.running ? 21 : 0),
	update_effect: () => null,
	set_input_volume: () => null,
	seek_audio_file: () => null,
	set_audio_file_loop: () => null,
	set_audio_file_paused: () => null,
	device_info: () => ({ sampleRate: 48000, channels: 2, sampleFormat: 'f32' }),
	get_device_volume: (args) => deviceVolumes.get(`${args.kind}:${args.name}`) ?? { scalar: 0.5, db: -6.0 },
	set_device_volume: (args) => {
		const scalar = Number(args.scalar);
		deviceVolumes.set(`${args.kind}:${args.name}`, { scalar, db: 20 * Math.log10(Math.max(scalar, 1e-6)) });
		return null;
	},
	watch_device_volume: () => null,
	unwatch_device_volume: () => null,
	check_capture_permission: () => ({ kind: 'none', state: 'unknown' }),
	list_input_devices: () => [{ id: 'Fake Microphone', name: 'Fake Microphone', kind: 'input' }],
	list_output_devices: () => [{ id: 'Fake Speakers', name: 'Fake Speakers', kind: 'output' }],
	list_audio_applications: () => [],
	get_app_icons: () => ({}),
	path_exists: () => true,
	get_logs: () => [],
	clear_logs: () => null,
	take_crash_reports: () => [],
	check_for_updates: () => null,
	diagnose_update_error: () => '',
	virtual_driver_status: () => ({ installed: true, installedVersion: null, currentVersion: '1', needsUpdate: false }),
	install_virtual_driver: () => null,
	uninstall_virtual_driver: () => null,
	apply_virtual_devices: () => null,
	// No plug-ins installed and no network streams, as a core answers for nodes it does not know.
	scan_plugins: () => [],
	plugin_status: () => ({ path: null, hasEditor: false }),
	get_plugin_params: () => [],
	get_plugin_state: () => null,
	net_receiver_listen: () => null,
	net_receiver_release: () => null,
	net_receiver_stats: () => null,
	net_sender_stats: () => null,
	show_meter_nodes: () => null,
	submit_debug_logs: () => ({ ok: true, id: 'fake-receipt', receivedAt: '1970-01-01T00:00:00Z', key: 'fake' })
};

/** The commands the fake core answers without a script. */
export const fakeCoreCommands: readonly string[] = [...Object.keys(builtInHandlers), ...fakeRoomCommands];

export function fakeCoreTransport(script: FakeCoreScript = {}): Transport & { control: FakeCoreControl } {
	const facilities = new PageFacilities(script);
	const hub = new EventHub();
	const rooms = new FakeRooms((event, payload) => hub.emit({ event, payload }));
	const handlers = new Map<string, FakeHandler>(Object.entries({ ...builtInHandlers, ...rooms.handlers, ...script.handlers }));

	facilities.emit = (event, payload) => hub.emit({ event, payload });
	const control: FakeCoreControl = {
		calls: [],
		facilities,
		running: null,
		webrtc: rooms,
		handle(command, handler) {
			handlers.set(command, handler);
		},
		emit: (event, payload) => hub.emit({ event, payload }),
		fail: (text, facts) => new CommandFailure(text, facts),
		listeners: (event) => hub.count(event)
	};

	return {
		kind: 'fake',
		control,
		async invoke(command, args = {}) {
			if (command.startsWith('plugin:')) return facilities.call(command, args);
			control.calls.push({ command, args: structuredClone(args) });
			// Answer asynchronously, as a real core would, so no caller can rely on a synchronous reply.
			await Promise.resolve();
			const handler = handlers.get(command);
			if (!handler) throw `Command ${command} not found`;
			return structuredClone((await handler(args, control)) ?? null);
		},
		listen: (event, handler) => hub.listen(event, handler),
		platform: () => facilities.platform()
	};
}
