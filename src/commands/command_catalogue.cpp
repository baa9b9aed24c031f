// The command table itself: one row per command, in the catalogue's order, and the exact-name lookup.
// Bodies live elsewhere (command_bodies.cpp); a row without a body answers "<command> is not available in this build".
#include "commands/command_catalogue.h"

#include <array>

namespace tessel::commands {

namespace {

using K = ArgKind;

// The rows receive their arguments as spans, which own nothing, so these lists are namespace-scope
// constants that live as long as the program. A command without arguments uses this empty list,
// and any key lookup on it then fails.
constexpr std::array<ArgSpec, 0> NONE{};
// The order of the entries is the order of the decoded values: CommandArgs finds a key's position
// here and reads the value at the same position. With this list "kind" is value 0 and "name" is
// value 1. The array's length is deduced from the entries.
constexpr std::array KIND_NAME{ArgSpec{"kind", K::DeviceKind}, ArgSpec{"name", K::Text}};
constexpr std::array KIND_NAME_SCALAR{ArgSpec{"kind", K::DeviceKind}, ArgSpec{"name", K::Text}, ArgSpec{"scalar", K::F32}};
constexpr std::array BUNDLE_IDS{ArgSpec{"bundleIds", K::TextList}};
constexpr std::array PATH{ArgSpec{"path", K::Text}};
constexpr std::array NODE_ID{ArgSpec{"nodeId", K::Text}};
constexpr std::array SET_PEER_MUTED{ArgSpec{"nodeId", K::Text}, ArgSpec{"peerId", K::Text}, ArgSpec{"muted", K::Bool}};
constexpr std::array TTS_STREAM_STATUS{ArgSpec{"eventId", K::Text}, ArgSpec{"language", K::Text}};

constexpr std::array START_PIPELINE{ArgSpec{"pipelineId", K::Text}, ArgSpec{"graph", K::Graph}};
constexpr std::array RECONCILE_PIPELINE{ArgSpec{"graph", K::Graph}};
// The catalogue describes "data" only as JSON, so its inner shape is for the command's body to
// check.
constexpr std::array UPDATE_EFFECT{ArgSpec{"nodeId", K::Text}, ArgSpec{"data", K::Json}};
// A body must read each argument with the C++ type of its kind, here std::int64_t for "frame".
// Asking for another integer type throws, because the value is held in a variant and is not
// converted.
constexpr std::array SEEK_AUDIO_FILE{ArgSpec{"nodeId", K::Text}, ArgSpec{"frame", K::I64}};
constexpr std::array SET_AUDIO_FILE_LOOP{ArgSpec{"nodeId", K::Text}, ArgSpec{"enabled", K::Bool}};
constexpr std::array SET_AUDIO_FILE_PAUSED{ArgSpec{"nodeId", K::Text}, ArgSpec{"paused", K::Bool}};
constexpr std::array SET_INPUT_VOLUME{ArgSpec{"nodeId", K::Text}, ArgSpec{"scalar", K::F32}};
constexpr std::array PLAY_CUE{ArgSpec{"deviceId", K::Text}, ArgSpec{"muted", K::Bool}, ArgSpec{"gain", K::F32},
                              ArgSpec{"beep", K::Bool}};
// The same key can sit at different positions in different lists: "opusBitrate" is value 5 here
// and value 1 in WEBRTC_CREATE_ROOM. Bodies therefore read by key and never by number.
constexpr std::array WEBRTC_SET_IDENTITY{ArgSpec{"nodeId", K::Text},         ArgSpec{"name", K::Text},
                                         ArgSpec{"channels", K::U32},        ArgSpec{"codec", K::NetCodec},
                                         ArgSpec{"profile", K::WebRtcProfile}, ArgSpec{"opusBitrate", K::U32},
                                         ArgSpec{"opusApplication", K::OpusApplication}};
constexpr std::array WEBRTC_CREATE_ROOM{ArgSpec{"nodeId", K::Text}, ArgSpec{"opusBitrate", K::U32},
                                        ArgSpec{"opusApplication", K::OpusApplication},
                                        ArgSpec{"profile", K::WebRtcProfile}, ArgSpec{"passwordHash", K::Text}};
constexpr std::array WEBRTC_JOIN_ROOM{ArgSpec{"nodeId", K::Text}, ArgSpec{"roomCode", K::Text},
                                      ArgSpec{"opusBitrate", K::U32}, ArgSpec{"opusApplication", K::OpusApplication},
                                      ArgSpec{"passwordHash", K::Text}};
constexpr std::array NODE_PEER{ArgSpec{"nodeId", K::Text}, ArgSpec{"peerId", K::Text}};
// The port is held as a 16-bit unsigned value, so a body can never see one above 65535.
constexpr std::array NET_RECEIVER_LISTEN{ArgSpec{"nodeId", K::Text}, ArgSpec{"port", K::U16}};
constexpr std::array OPEN_PLUGIN_EDITOR{ArgSpec{"nodeId", K::Text}, ArgSpec{"title", K::Text}};
constexpr std::array APPLY_VIRTUAL_DEVICES{ArgSpec{"devices", K::VirtualDevices}};
constexpr std::array SUBMIT_DEBUG_LOGS{ArgSpec{"payload", K::Json}};
constexpr std::array AUTH_SELECT_TEAM{ArgSpec{"teamId", K::Text}};
constexpr std::array WEBRTC_CREATE_OFFER{ArgSpec{"nodeId", K::Text}, ArgSpec{"opusBitrate", K::U32},
                                         ArgSpec{"opusApplication", K::OpusApplication}};
constexpr std::array WEBRTC_ACCEPT_OFFER{ArgSpec{"nodeId", K::Text}, ArgSpec{"offerCode", K::Text},
                                         ArgSpec{"opusBitrate", K::U32}, ArgSpec{"opusApplication", K::OpusApplication}};
constexpr std::array WEBRTC_COMPLETE_HANDSHAKE{ArgSpec{"nodeId", K::Text}, ArgSpec{"answerCode", K::Text}};

// Short names for the flags in the last column of the table. They are bits, so a row that takes
// several things joins them with |, as in STATE | APP.
constexpr std::uint8_t STATE = TAKES_APP_STATE;
constexpr std::uint8_t AUTH = TAKES_AUTH_MANAGER;
constexpr std::uint8_t APP = TAKES_APP_HANDLE;

// The form chosen here decides which overload of CommandBodies::set() accepts a body for the row
// and which of its two arrays holds that body. Moving a command between sync() and async()
// therefore means changing its body's type and registration too.
constexpr CommandSpec sync(std::string_view name, std::span<const ArgSpec> args, std::uint8_t takes = TAKES_NOTHING) {
    return CommandSpec{name, Form::Sync, args, takes};
}
constexpr CommandSpec async(std::string_view name, std::span<const ArgSpec> args, std::uint8_t takes = TAKES_NOTHING) {
    return CommandSpec{name, Form::Async, args, takes};
}

// A row's position is also its slot number in CommandBodies: "get_logs" is 0 and "start_pipeline",
// after 26 synchronous rows, is 26. Registration and lookup both derive the number from this
// table, so rows can be reordered without touching the bodies. Adding or removing a row means
// changing COMMAND_COUNT as well. Names must be unique, since the lookup stops at the first match,
// and their lengths must lie between SHORTEST_COMMAND_NAME and LONGEST_COMMAND_NAME or
// find_command never returns them.
const std::array<CommandSpec, COMMAND_COUNT> CATALOGUE{
    // ---- synchronous
    sync("get_logs", NONE),
    sync("clear_logs", NONE),
    sync("take_crash_reports", NONE),
    sync("debug_panic", NONE, APP),
    sync("list_input_devices", NONE),
    sync("list_output_devices", NONE),
    sync("device_info", KIND_NAME),
    sync("get_device_volume", KIND_NAME),
    sync("set_device_volume", KIND_NAME_SCALAR),
    sync("watch_device_volume", KIND_NAME, APP),
    sync("unwatch_device_volume", KIND_NAME),
    sync("check_capture_permission", NONE),
    sync("list_audio_applications", NONE),
    sync("get_app_icons", BUNDLE_IDS),
    sync("path_exists", PATH),
    sync("net_sender_stats", NODE_ID),
    sync("net_receiver_stats", NODE_ID),
    sync("net_receiver_release", NODE_ID),
    sync("webrtc_buffer_ms", NODE_ID),
    sync("webrtc_peer_stats", NODE_ID),
    sync("webrtc_peer_pings", NODE_ID),
    sync("webrtc_set_peer_muted", SET_PEER_MUTED),
    sync("tts_stream_status", TTS_STREAM_STATUS),
    sync("virtual_driver_status", NONE),
    sync("install_virtual_driver", NONE, APP),
    sync("uninstall_virtual_driver", NONE),
    // ---- asynchronous
    async("start_pipeline", START_PIPELINE, STATE | APP),
    async("stop_pipeline", NONE, STATE | APP),
    async("reconcile_pipeline", RECONCILE_PIPELINE, STATE | APP),
    async("update_effect", UPDATE_EFFECT, STATE),
    async("seek_audio_file", SEEK_AUDIO_FILE, STATE),
    async("set_audio_file_loop", SET_AUDIO_FILE_LOOP, STATE),
    async("set_audio_file_paused", SET_AUDIO_FILE_PAUSED, STATE),
    async("set_input_volume", SET_INPUT_VOLUME, STATE),
    async("is_pipeline_running", NONE, STATE),
    async("active_pipeline_id", NONE, STATE),
    async("output_latency_ms", NONE, STATE),
    async("play_cue", PLAY_CUE),
    async("webrtc_set_identity", WEBRTC_SET_IDENTITY),
    async("webrtc_create_room", WEBRTC_CREATE_ROOM, AUTH | APP),
    async("webrtc_join_room", WEBRTC_JOIN_ROOM, APP),
    async("webrtc_leave_room", NODE_ID),
    async("webrtc_session_state", NODE_ID),
    async("webrtc_disconnect_peer", NODE_PEER),
    async("webrtc_remote_input_status", NONE, AUTH),
    async("net_receiver_listen", NET_RECEIVER_LISTEN),
    async("scan_plugins", NONE, TAKES_NO_PARAMETERS),
    async("plugin_status", NODE_ID),
    async("get_plugin_params", NODE_ID),
    async("get_plugin_state", NODE_ID),
    async("open_plugin_editor", OPEN_PLUGIN_EDITOR),
    async("close_plugin_editor", NODE_ID),
    async("apply_virtual_devices", APPLY_VIRTUAL_DEVICES, STATE | APP),
    async("check_for_updates", NONE, APP),
    async("diagnose_update_error", NONE, APP),
    async("submit_debug_logs", SUBMIT_DEBUG_LOGS),
    async("auth_status", NONE, AUTH),
    async("auth_begin_login", NONE, AUTH),
    async("auth_cancel_login", NONE, AUTH),
    async("auth_refresh", NONE, AUTH),
    async("auth_sign_out", NONE, AUTH),
    async("auth_select_team", AUTH_SELECT_TEAM, AUTH),
    async("tts_events", NONE, AUTH),
    async("webrtc_create_offer", WEBRTC_CREATE_OFFER),
    async("webrtc_accept_offer", WEBRTC_ACCEPT_OFFER),
    async("webrtc_complete_handshake", WEBRTC_COMPLETE_HANDSHAKE),
};

}  // namespace

// The switch has no default case, so compilers that warn about unhandled enumerators can point out
// a new ArgKind that has no name yet.
std::string_view arg_kind_name(ArgKind kind) {
    switch (kind) {
    case K::Text: return "text";
    case K::Bool: return "bool";
    case K::F32: return "f32";
    case K::U16: return "u16";
    case K::U32: return "u32";
    case K::I64: return "i64";
    case K::Json: return "json";
    case K::DeviceKind: return "DeviceKind";
    case K::OpusApplication: return "OpusApplication";
    case K::NetCodec: return "NetCodec";
    case K::WebRtcProfile: return "WebRtcProfile";
    case K::TextList: return "text list";
    case K::Graph: return "GraphSpec";
    case K::VirtualDevices: return "VirtualDeviceConfig list";
    }
    // Reached only when the value matches none of the cases above; it keeps the function returning
    // a valid view.
    return "?";
}

// The span refers to the static table itself, so references to its rows stay usable and can be
// passed to command_index.
std::span<const CommandSpec> command_catalogue() { return CATALOGUE; }

// Returns a pointer into the table, or null for an unknown name; an empty or overlong name is no
// special case for the caller. The pointer can be kept, because the table is never changed or
// moved.
const CommandSpec* find_command(std::string_view name) {
    // Names outside the catalogue's length range cannot match; the rest compare whole, byte for byte.
    if (name.size() < SHORTEST_COMMAND_NAME || name.size() > LONGEST_COMMAND_NAME) return nullptr;
    // A plain scan in table order. Comparing the sizes first skips the byte comparison for most
    // rows. Case counts: "Get_Logs" has the right length but does not match "get_logs".
    for (const CommandSpec& spec : CATALOGUE)
        if (spec.name.size() == name.size() && spec.name == name) return &spec;
    return nullptr;
}

// The index is the distance between the row's address and the start of the table, so the argument
// must be a row of CATALOGUE itself. A copied CommandSpec, or a row of INTERNAL, has an address
// outside the table and gives no usable index, even when its name matches.
std::size_t command_index(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - CATALOGUE.data()); }

namespace {

constexpr std::array SHOW_METER_NODES{ArgSpec{"nodeIds", K::TextList}, ArgSpec{"everyNode", K::Bool}};
// Kept apart from CATALOGUE, this row is not counted in COMMAND_COUNT, has no slot in
// CommandBodies and is not found by find_command.
const std::array INTERNAL{sync("show_meter_nodes", SHOW_METER_NODES)};

}  // namespace

// Rows from this span must not be given to command_index or to the lookups of CommandBodies, which
// expect rows of the main table.
std::span<const CommandSpec> internal_commands() { return INTERNAL; }

// The counterpart of find_command for the internal table, with null again meaning unknown. There
// is no length check first, so the catalogue's length limits do not apply to internal names.
const CommandSpec* find_internal_command(std::string_view name) {
    for (const CommandSpec& spec : INTERNAL)
        if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace tessel::commands
