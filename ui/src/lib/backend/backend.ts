// The backend facade: one camelCase method per native command and one subscription per event (the sign-in
// ones are in authBackend). It only names arguments: no retries, no caching, errors pass through as the
// command's text. Stores, pages and the editor reach the core only through it.
import { invoke, listen } from '$lib/bridge';
import type {
	AudioApplication,
	AudioDeviceInfo,
	AudioFileProgressEvent,
	AudioStateEvent,
	CapturePermission,
	CrashRecord,
	DebugSubmissionResult,
	DeviceFormat,
	DeviceVolume,
	GainReductionEvent,
	GraphSpec,
	LogEntry,
	LufsEvent,
	MeterEvent,
	NetReceiverStatsRecord,
	NetSenderStatsRecord,
	PeerPingsRecord,
	PeerStatsRecord,
	PluginDescriptor,
	PluginParamRecord,
	PluginStatus,
	RecorderProgressEvent,
	RemoteInputStatus,
	ScopeEvent,
	SessionStateRecord,
	TtsEvent,
	TtsStreamStatus,
	UpdateMetadata,
	VirtualDriverStatus
} from './types';

type Unlisten = () => void;

/** Subscribes to an event and hands the callback its payload. */
function on<T>(event: string, callback: (payload: T) => void): Promise<Unlisten> {
	return listen<T>(event, (e) => callback(e.payload));
}

export const backend = {
	// plug-ins
	scanPlugins: () => invoke<PluginDescriptor[]>('scan_plugins'),
	openPluginEditor: (nodeId: string, title: string) => invoke<null>('open_plugin_editor', { nodeId, title }),
	closePluginEditor: (nodeId: string) => invoke<null>('close_plugin_editor', { nodeId }),
	getPluginState: (nodeId: string) => invoke<string | null>('get_plugin_state', { nodeId }),
	getPluginParams: (nodeId: string) => invoke<PluginParamRecord[]>('get_plugin_params', { nodeId }),
	pluginStatus: (nodeId: string) => invoke<PluginStatus>('plugin_status', { nodeId }),

	// devices and system
	listInputDevices: () => invoke<AudioDeviceInfo[]>('list_input_devices'),
	listOutputDevices: () => invoke<AudioDeviceInfo[]>('list_output_devices'),
	playCue: (deviceId: string, muted: boolean, gain: number, beep = false) =>
		invoke<null>('play_cue', { deviceId, muted, gain, beep }),
	listAudioApplications: () => invoke<AudioApplication[]>('list_audio_applications'),
	getAppIcons: (bundleIds: string[]) => invoke<Record<string, string>>('get_app_icons', { bundleIds }),
	deviceInfo: (kind: string, name: string) => invoke<DeviceFormat>('device_info', { kind, name }),
	checkCapturePermission: () => invoke<CapturePermission>('check_capture_permission'),
	pathExists: (path: string) => invoke<boolean>('path_exists', { path }),

	// text to speech
	listTtsEvents: () => invoke<TtsEvent[]>('tts_events'),
	ttsStreamStatus: (eventId: string, language: string) => invoke<TtsStreamStatus>('tts_stream_status', { eventId, language }),

	// running pipeline
	isPipelineRunning: () => invoke<boolean>('is_pipeline_running'),
	activePipelineId: () => invoke<string | null>('active_pipeline_id'),
	getOutputLatency: () => invoke<number>('output_latency_ms'),
	startPipeline: (pipelineId: string, graph: GraphSpec) => invoke<null>('start_pipeline', { pipelineId, graph }),
	stopPipeline: () => invoke<null>('stop_pipeline'),
	reconcilePipeline: (graph: GraphSpec) => invoke<null>('reconcile_pipeline', { graph }),
	updateEffect: (nodeId: string, data: Record<string, unknown>) => invoke<null>('update_effect', { nodeId, data }),
	seekAudioFile: (nodeId: string, frame: number) => invoke<null>('seek_audio_file', { nodeId, frame }),
	setAudioFileLoop: (nodeId: string, enabled: boolean) => invoke<null>('set_audio_file_loop', { nodeId, enabled }),
	setAudioFilePaused: (nodeId: string, paused: boolean) => invoke<null>('set_audio_file_paused', { nodeId, paused }),
	setInputVolume: (nodeId: string, scalar: number) => invoke<null>('set_input_volume', { nodeId, scalar }),

	// device volume
	getDeviceVolume: (kind: string, name: string) => invoke<DeviceVolume | null>('get_device_volume', { kind, name }),
	setDeviceVolume: (kind: string, name: string, scalar: number) => invoke<null>('set_device_volume', { kind, name, scalar }),
	watchDeviceVolume: (kind: string, name: string) => invoke<null>('watch_device_volume', { kind, name }),
	unwatchDeviceVolume: (kind: string, name: string) => invoke<null>('unwatch_device_volume', { kind, name }),

	// virtual devices
	virtualDriverStatus: () => invoke<VirtualDriverStatus>('virtual_driver_status'),
	installVirtualDriver: () => invoke<null>('install_virtual_driver'),
	uninstallVirtualDriver: () => invoke<null>('uninstall_virtual_driver'),
	applyVirtualDevices: (devices: unknown[]) => invoke<null>('apply_virtual_devices', { devices }),

	// WebRTC manual handshake
	webrtcCreateOffer: (nodeId: string, opusBitrate: number, opusApplication: string) =>
		invoke<string>('webrtc_create_offer', { nodeId, opusBitrate, opusApplication }),
	webrtcAcceptOffer: (nodeId: string, offerCode: string, opusBitrate: number, opusApplication: string) =>
		invoke<string>('webrtc_accept_offer', { nodeId, offerCode, opusBitrate, opusApplication }),
	webrtcCompleteHandshake: (nodeId: string, answerCode: string) =>
		invoke<null>('webrtc_complete_handshake', { nodeId, answerCode }),

	// WebRTC rooms and peers
	webrtcSetIdentity: (
		nodeId: string,
		name: string,
		channels: number,
		codec: string,
		profile: string,
		opusBitrate: number,
		opusApplication: string
	) => invoke<null>('webrtc_set_identity', { nodeId, name, channels, codec, profile, opusBitrate, opusApplication }),
	webrtcRemoteInputStatus: () => invoke<RemoteInputStatus>('webrtc_remote_input_status'),
	webrtcCreateRoom: (nodeId: string, opusBitrate: number, opusApplication: string, profile: string, passwordHash: string) =>
		invoke<string>('webrtc_create_room', { nodeId, opusBitrate, opusApplication, profile, passwordHash }),
	webrtcJoinRoom: (nodeId: string, roomCode: string, opusBitrate: number, opusApplication: string, passwordHash: string) =>
		invoke<null>('webrtc_join_room', { nodeId, roomCode, opusBitrate, opusApplication, passwordHash }),
	webrtcLeaveRoom: (nodeId: string) => invoke<null>('webrtc_leave_room', { nodeId }),
	webrtcSessionState: (nodeId: string) => invoke<SessionStateRecord>('webrtc_session_state', { nodeId }),
	webrtcDisconnectPeer: (nodeId: string, peerId: string) => invoke<null>('webrtc_disconnect_peer', { nodeId, peerId }),
	webrtcSetPeerMuted: (nodeId: string, peerId: string, muted: boolean) =>
		invoke<null>('webrtc_set_peer_muted', { nodeId, peerId, muted }),
	webrtcPeerPings: (nodeId: string) => invoke<PeerPingsRecord>('webrtc_peer_pings', { nodeId }),
	webrtcPeerStats: (nodeId: string) => invoke<PeerStatsRecord>('webrtc_peer_stats', { nodeId }),
	webrtcBufferMs: (nodeId: string) => invoke<number>('webrtc_buffer_ms', { nodeId }),

	// network audio
	netReceiverListen: (nodeId: string, port: number) => invoke<null>('net_receiver_listen', { nodeId, port }),
	netReceiverRelease: (nodeId: string) => invoke<null>('net_receiver_release', { nodeId }),
	netReceiverStats: (nodeId: string) => invoke<NetReceiverStatsRecord | null>('net_receiver_stats', { nodeId }),
	netSenderStats: (nodeId: string) => invoke<NetSenderStatsRecord | null>('net_sender_stats', { nodeId }),

	// diagnostics and updates
	getLogs: () => invoke<LogEntry[]>('get_logs'),
	clearLogs: () => invoke<null>('clear_logs'),
	takeCrashReports: () => invoke<CrashRecord[]>('take_crash_reports'),
	debugPanic: () => invoke<null>('debug_panic'),
	submitDebugLogs: (payload: unknown) => invoke<DebugSubmissionResult>('submit_debug_logs', { payload }),
	checkForUpdates: () => invoke<UpdateMetadata | null>('check_for_updates'),
	diagnoseUpdateError: () => invoke<string>('diagnose_update_error'),

	// events
	onState: (callback: (payload: AudioStateEvent) => void) => on('audio://state', callback),
	onSpeakerError: (callback: () => void) => on('audio://speaker_error', () => callback()),
	/** A node's device stream failed (a microphone or speaker), or a recorder records silence for a lost input. */
	onNodeError: (callback: (payload: { nodeId: string; error: string }) => void) => on('audio://node_error', callback),
	/** The node's device is back and the engine reopened it; the node's error is over. */
	onNodeRecovered: (callback: (payload: { nodeId: string }) => void) => on('audio://node_recovered', callback),
	onDeviceVolume: (callback: (payload: DeviceVolume & { kind: string; name: string }) => void) =>
		on('audio://device_volume', callback),
	onTtsStatus: (callback: (payload: TtsStreamStatus) => void) => on('audio://tts_status', callback),
	onWebrtcConnected: (callback: (payload: { nodeId: string; peerId: string }) => void) =>
		on('audio://webrtc_connected', callback),
	onWebrtcDisconnected: (callback: (payload: { nodeId: string; peerId: string }) => void) =>
		on('audio://webrtc_disconnected', callback),
	onWebrtcError: (callback: (payload: { nodeId: string; error: string }) => void) => on('audio://webrtc_error', callback),
	onWebrtcMeta: (callback: (payload: { nodeId: string; peerId: string; name: string; channels: number }) => void) =>
		on('audio://webrtc_meta', callback),
	onPluginEditorClosed: (callback: (nodeId: string) => void) => on('plugin://editor-closed', callback),
	/** The nodes whose readings a shown panel draws (every node with `everyNode`): the core sends only theirs. */
	showMeterNodes: (nodeIds: string[], everyNode: boolean) => invoke<null>('show_meter_nodes', { nodeIds, everyNode }),
	onMeter: (callback: (payload: MeterEvent) => void) => on('audio://meter', callback),
	onLufs: (callback: (payload: LufsEvent) => void) => on('audio://lufs', callback),
	onGainReduction: (callback: (payload: GainReductionEvent) => void) => on('audio://gr', callback),
	onScope: (callback: (payload: ScopeEvent) => void) => on('audio://scope', callback),
	onAudioFileProgress: (callback: (payload: AudioFileProgressEvent) => void) => on('audio://audio_file_progress', callback),
	onRecorderProgress: (callback: (payload: RecorderProgressEvent) => void) => on('audio://recorder_progress', callback),
	onPanic: (callback: (payload: CrashRecord) => void) => on('error://panic', callback)
};
