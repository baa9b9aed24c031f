// The facade names every command and its arguments exactly as the core's catalogue does; subscriptions hand
// over payloads; the room-password hash and the environment facts follow their rules.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useTransport, type EventHandler, type Transport } from '$lib/bridge';
import { authBackend } from './authBackend';
import { backend } from './backend';
import { formatPlatform, getEnvironmentInfo, loadEnvironmentInfo, resetEnvironmentInfo } from './environment';
import { webrtcHashPassword } from './passwordHash';

interface Recorded {
	command: string;
	args: Record<string, unknown> | undefined;
}

function recordingTransport(reply: (command: string) => unknown = () => null) {
	const calls: Recorded[] = [];
	const handlers = new Map<string, EventHandler>();
	const transport: Transport = {
		kind: 'fake',
		invoke: async (command, args) => {
			calls.push({ command, args });
			return reply(command);
		},
		listen: async (event, handler) => {
			handlers.set(event, handler);
			return () => handlers.delete(event);
		},
		platform: () => 'linux'
	};
	useTransport(transport);
	return { calls, emit: (event: string, payload: unknown) => handlers.get(event)?.({ event, payload }), handlers };
}

afterEach(() => useTransport(null));

// method, arguments given, command sent, argument object sent (undefined: no argument object at all)
const table: [keyof typeof backend, unknown[], string, Record<string, unknown> | undefined][] = [
	['scanPlugins', [], 'scan_plugins', undefined],
	['openPluginEditor', ['n', 'T'], 'open_plugin_editor', { nodeId: 'n', title: 'T' }],
	['closePluginEditor', ['n'], 'close_plugin_editor', { nodeId: 'n' }],
	['getPluginState', ['n'], 'get_plugin_state', { nodeId: 'n' }],
	['getPluginParams', ['n'], 'get_plugin_params', { nodeId: 'n' }],
	['pluginStatus', ['n'], 'plugin_status', { nodeId: 'n' }],
	['listInputDevices', [], 'list_input_devices', undefined],
	['listOutputDevices', [], 'list_output_devices', undefined],
	['playCue', ['d', true, 0.5], 'play_cue', { deviceId: 'd', muted: true, gain: 0.5, beep: false }],
	['playCue', ['d', false, 1, true], 'play_cue', { deviceId: 'd', muted: false, gain: 1, beep: true }],
	['listAudioApplications', [], 'list_audio_applications', undefined],
	['getAppIcons', [['a', 'b']], 'get_app_icons', { bundleIds: ['a', 'b'] }],
	['showMeterNodes', [['lm', 'sp'], false], 'show_meter_nodes', { nodeIds: ['lm', 'sp'], everyNode: false }],
	['deviceInfo', ['input', 'Mic'], 'device_info', { kind: 'input', name: 'Mic' }],
	['checkCapturePermission', [], 'check_capture_permission', undefined],
	['pathExists', ['/x'], 'path_exists', { path: '/x' }],
	['listTtsEvents', [], 'tts_events', undefined],
	['ttsStreamStatus', ['e', 'en'], 'tts_stream_status', { eventId: 'e', language: 'en' }],
	['isPipelineRunning', [], 'is_pipeline_running', undefined],
	['activePipelineId', [], 'active_pipeline_id', undefined],
	['getOutputLatency', [], 'output_latency_ms', undefined],
	['startPipeline', ['p', { nodes: [], edges: [] }], 'start_pipeline', { pipelineId: 'p', graph: { nodes: [], edges: [] } }],
	['stopPipeline', [], 'stop_pipeline', undefined],
	['reconcilePipeline', [{ nodes: [], edges: [] }], 'reconcile_pipeline', { graph: { nodes: [], edges: [] } }],
	['updateEffect', ['n', { gainDb: 3 }], 'update_effect', { nodeId: 'n', data: { gainDb: 3 } }],
	['seekAudioFile', ['n', 10], 'seek_audio_file', { nodeId: 'n', frame: 10 }],
	['setAudioFileLoop', ['n', true], 'set_audio_file_loop', { nodeId: 'n', enabled: true }],
	['setAudioFilePaused', ['n', false], 'set_audio_file_paused', { nodeId: 'n', paused: false }],
	['setInputVolume', ['n', 0.5], 'set_input_volume', { nodeId: 'n', scalar: 0.5 }],
	['getDeviceVolume', ['output', 'S'], 'get_device_volume', { kind: 'output', name: 'S' }],
	['setDeviceVolume', ['output', 'S', 0.3], 'set_device_volume', { kind: 'output', name: 'S', scalar: 0.3 }],
	['watchDeviceVolume', ['input', 'M'], 'watch_device_volume', { kind: 'input', name: 'M' }],
	['unwatchDeviceVolume', ['input', 'M'], 'unwatch_device_volume', { kind: 'input', name: 'M' }],
	['virtualDriverStatus', [], 'virtual_driver_status', undefined],
	['installVirtualDriver', [], 'install_virtual_driver', undefined],
	['uninstallVirtualDriver', [], 'uninstall_virtual_driver', undefined],
	['applyVirtualDevices', [[{ name: 'V' }]], 'apply_virtual_devices', { devices: [{ name: 'V' }] }],
	['webrtcCreateOffer', ['n', 96000, 'voip'], 'webrtc_create_offer', { nodeId: 'n', opusBitrate: 96000, opusApplication: 'voip' }],
	[
		'webrtcAcceptOffer',
		['n', 'code', 96000, 'audio'],
		'webrtc_accept_offer',
		{ nodeId: 'n', offerCode: 'code', opusBitrate: 96000, opusApplication: 'audio' }
	],
	['webrtcCompleteHandshake', ['n', 'ans'], 'webrtc_complete_handshake', { nodeId: 'n', answerCode: 'ans' }],
	[
		'webrtcSetIdentity',
		['n', 'Ann', 2, 'opus', 'collaborator', 96000, 'voip'],
		'webrtc_set_identity',
		{ nodeId: 'n', name: 'Ann', channels: 2, codec: 'opus', profile: 'collaborator', opusBitrate: 96000, opusApplication: 'voip' }
	],
	['webrtcRemoteInputStatus', [], 'webrtc_remote_input_status', undefined],
	[
		'webrtcCreateRoom',
		['n', 96000, 'voip', 'collaborator', 'h'],
		'webrtc_create_room',
		{ nodeId: 'n', opusBitrate: 96000, opusApplication: 'voip', profile: 'collaborator', passwordHash: 'h' }
	],
	[
		'webrtcJoinRoom',
		['n', 'ABC123', 96000, 'voip', ''],
		'webrtc_join_room',
		{ nodeId: 'n', roomCode: 'ABC123', opusBitrate: 96000, opusApplication: 'voip', passwordHash: '' }
	],
	['webrtcLeaveRoom', ['n'], 'webrtc_leave_room', { nodeId: 'n' }],
	['webrtcSessionState', ['n'], 'webrtc_session_state', { nodeId: 'n' }],
	['webrtcDisconnectPeer', ['n', 'p'], 'webrtc_disconnect_peer', { nodeId: 'n', peerId: 'p' }],
	['webrtcSetPeerMuted', ['n', 'p', true], 'webrtc_set_peer_muted', { nodeId: 'n', peerId: 'p', muted: true }],
	['webrtcPeerPings', ['n'], 'webrtc_peer_pings', { nodeId: 'n' }],
	['webrtcPeerStats', ['n'], 'webrtc_peer_stats', { nodeId: 'n' }],
	['webrtcBufferMs', ['n'], 'webrtc_buffer_ms', { nodeId: 'n' }],
	['netReceiverListen', ['n', 5004], 'net_receiver_listen', { nodeId: 'n', port: 5004 }],
	['netReceiverRelease', ['n'], 'net_receiver_release', { nodeId: 'n' }],
	['netReceiverStats', ['n'], 'net_receiver_stats', { nodeId: 'n' }],
	['netSenderStats', ['n'], 'net_sender_stats', { nodeId: 'n' }],
	['getLogs', [], 'get_logs', undefined],
	['clearLogs', [], 'clear_logs', undefined],
	['takeCrashReports', [], 'take_crash_reports', undefined],
	['debugPanic', [], 'debug_panic', undefined],
	['submitDebugLogs', [{ app: {} }], 'submit_debug_logs', { payload: { app: {} } }],
	['checkForUpdates', [], 'check_for_updates', undefined],
	['diagnoseUpdateError', [], 'diagnose_update_error', undefined]
];

describe('backend facade', () => {
	it.each(table)('%s sends its command with its argument names', async (method, args, command, sent) => {
		const { calls } = recordingTransport(() => 'reply');
		const fn = backend[method] as (...a: unknown[]) => Promise<unknown>;
		await expect(fn(...args)).resolves.toBe('reply');
		expect(calls).toEqual([{ command, args: sent }]);
		// Key order is part of the contract the native decoder reads in.
		if (sent) expect(Object.keys(calls[0].args!)).toEqual(Object.keys(sent));
	});

	it('covers every command method of the facade', () => {
		const subscriptions = Object.keys(backend).filter((name) => name.startsWith('on'));
		const commands = new Set(table.map(([method]) => method));
		expect([...commands].length + subscriptions.length).toBe(Object.keys(backend).length);
	});

	it('passes a command error through unchanged', async () => {
		useTransport({
			kind: 'fake',
			invoke: async () => {
				throw 'already running';
			},
			listen: async () => () => {},
			platform: () => null
		});
		await expect(backend.startPipeline('p', { nodes: [], edges: [] })).rejects.toBe('already running');
	});

	it.each([
		['onState', 'audio://state', { kind: 'stopped' }],
		['onNodeError', 'audio://node_error', { nodeId: 'mic', error: 'input: stream ended by the sound server' }],
		['onNodeRecovered', 'audio://node_recovered', { nodeId: 'mic' }],
		['onDeviceVolume', 'audio://device_volume', { kind: 'output', name: 'S', scalar: 1, db: 0 }],
		['onTtsStatus', 'audio://tts_status', { state: 'idle' }],
		['onWebrtcConnected', 'audio://webrtc_connected', { nodeId: 'n', peerId: 'p' }],
		['onWebrtcDisconnected', 'audio://webrtc_disconnected', { nodeId: 'n', peerId: 'p' }],
		['onWebrtcError', 'audio://webrtc_error', { nodeId: 'n', error: 'e' }],
		['onWebrtcMeta', 'audio://webrtc_meta', { nodeId: 'n', peerId: 'p', name: 'A', channels: 1 }],
		['onPluginEditorClosed', 'plugin://editor-closed', 'node-1'],
		['onMeter', 'audio://meter', { nodeId: 'm', peaks: [0.5], rms: [0.2] }],
		['onLufs', 'audio://lufs', { nodeId: 'l', momentary: -23, integrated: null, clips: 0 }],
		['onGainReduction', 'audio://gr', { nodeId: 'c', grLin: 0.5 }],
		['onScope', 'audio://scope', { nodeId: 'w', channels: 1, data: [[0.1]], sampleRate: 48000 }],
		['onAudioFileProgress', 'audio://audio_file_progress', { nodeId: 'f', frames: 0, totalFrames: 9, sampleRate: 48000, channels: 2, stopped: false, paused: false }],
		['onRecorderProgress', 'audio://recorder_progress', { nodeId: 'r', frames: 0, sampleRate: 48000, error: 'disk full' }],
		['onPanic', 'error://panic', { message: 'boom', backtrace: '', thread: 'main', version: '1', ts: 1 }]
	] as const)('%s hands its callback the payload of %s', async (method, event, payload) => {
		const { emit } = recordingTransport();
		const callback = vi.fn();
		const unlisten = await (backend[method] as (cb: (p: unknown) => void) => Promise<() => void>)(callback);
		emit(event, payload);
		expect(callback).toHaveBeenCalledWith(payload);
		unlisten();
		emit(event, payload);
		expect(callback).toHaveBeenCalledTimes(1);
	});

	it('calls the speaker-error callback without the payload', async () => {
		const { emit } = recordingTransport();
		const callback = vi.fn();
		await backend.onSpeakerError(callback);
		emit('audio://speaker_error', { deviceId: 'S' });
		expect(callback).toHaveBeenCalledWith();
	});
});

describe('authBackend', () => {
	it.each([
		['status', [], 'auth_status', undefined],
		['beginLogin', [], 'auth_begin_login', undefined],
		['cancelLogin', [], 'auth_cancel_login', undefined],
		['refresh', [], 'auth_refresh', undefined],
		['signOut', [], 'auth_sign_out', undefined],
		['selectTeam', ['t1'], 'auth_select_team', { teamId: 't1' }]
	] as const)('%s sends %s', async (method, args, command, sent) => {
		const { calls } = recordingTransport();
		await (authBackend[method] as (...a: unknown[]) => Promise<unknown>)(...args);
		expect(calls).toEqual([{ command, args: sent }]);
	});

	it('subscribes to the two account events', async () => {
		const { emit } = recordingTransport();
		const status = vi.fn();
		const failure = vi.fn();
		await authBackend.onStatusChanged(status);
		await authBackend.onLoginError(failure);
		emit('auth://status_changed', { phase: 'signed_in', teams: [] });
		emit('auth://login_error', 'denied');
		expect(status).toHaveBeenCalledWith({ phase: 'signed_in', teams: [] });
		expect(failure).toHaveBeenCalledWith('denied');
	});
});

describe('webrtcHashPassword', () => {
	it('is the lower-case hex SHA-256 of the UTF-8 bytes', async () => {
		await expect(webrtcHashPassword('abc')).resolves.toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
		await expect(webrtcHashPassword('pässwörd')).resolves.toMatch(/^[0-9a-f]{64}$/);
	});

	it('gives an empty text for an empty or absent password without hashing', async () => {
		const digest = vi.spyOn(crypto.subtle, 'digest');
		await expect(webrtcHashPassword('')).resolves.toBe('');
		await expect(webrtcHashPassword(undefined)).resolves.toBe('');
		expect(digest).not.toHaveBeenCalled();
		digest.mockRestore();
	});
});

describe('environment facts', () => {
	afterEach(() => resetEnvironmentInfo());

	it('reads once a load has finished, but overlapping first loads both read', async () => {
		const replies: Record<string, string> = {
			'plugin:app|version': '0.5.16',
			'plugin:app|shell_version': '0.1.0',
			'plugin:os|version': '6.1',
			'plugin:os|arch': 'x86_64'
		};
		const { calls } = recordingTransport((command) => replies[command]);
		const [a, b] = await Promise.all([loadEnvironmentInfo(), loadEnvironmentInfo()]);
		expect(a).toEqual(b);
		expect(a).toEqual({ appVersion: '0.5.16', shellVersion: '0.1.0', platform: 'linux', osVersion: '6.1', arch: 'x86_64' });
		expect(calls.length).toBe(8);
		await loadEnvironmentInfo();
		expect(calls.length).toBe(8);
		expect(getEnvironmentInfo()).toEqual(a);
	});

	it.each([
		['macos', 'macOS 14.1 (aarch64)'],
		['linux', 'Linux 14.1 (aarch64)'],
		['windows', 'windows 14.1 (aarch64)']
	])('writes platform %s as %s', (platform, text) => {
		expect(formatPlatform({ platform, osVersion: '14.1', arch: 'aarch64' })).toBe(text);
	});
});
