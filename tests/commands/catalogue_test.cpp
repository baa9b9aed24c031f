// The command catalogue against the golden table of the 66 commands (name, form, keys in decoding order with their
// kinds, what else each takes), and exact name matching.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "commands/command_bodies.h"
#include "commands/command_catalogue.h"
#include "commands/event_catalogue.h"
#include "commands/event_fanout.h"

namespace tessel::commands {
namespace {

// One row per command: form, name, keys (key:kind), extra parameters.
constexpr std::string_view GOLDEN = R"(sync get_logs - -
sync clear_logs - -
sync take_crash_reports - -
sync debug_panic - app
sync list_input_devices - -
sync list_output_devices - -
sync device_info kind:DeviceKind,name:text -
sync get_device_volume kind:DeviceKind,name:text -
sync set_device_volume kind:DeviceKind,name:text,scalar:f32 -
sync watch_device_volume kind:DeviceKind,name:text app
sync unwatch_device_volume kind:DeviceKind,name:text -
sync check_capture_permission - -
sync list_audio_applications - -
sync get_app_icons bundleIds:text list -
sync path_exists path:text -
sync net_sender_stats nodeId:text -
sync net_receiver_stats nodeId:text -
sync net_receiver_release nodeId:text -
sync webrtc_buffer_ms nodeId:text -
sync webrtc_peer_stats nodeId:text -
sync webrtc_peer_pings nodeId:text -
sync webrtc_set_peer_muted nodeId:text,peerId:text,muted:bool -
sync tts_stream_status eventId:text,language:text -
sync virtual_driver_status - -
sync install_virtual_driver - app
sync uninstall_virtual_driver - -
async start_pipeline pipelineId:text,graph:GraphSpec state+app
async stop_pipeline - state+app
async reconcile_pipeline graph:GraphSpec state+app
async update_effect nodeId:text,data:json state
async seek_audio_file nodeId:text,frame:i64 state
async set_audio_file_loop nodeId:text,enabled:bool state
async set_audio_file_paused nodeId:text,paused:bool state
async set_input_volume nodeId:text,scalar:f32 state
async is_pipeline_running - state
async active_pipeline_id - state
async output_latency_ms - state
async play_cue deviceId:text,muted:bool,gain:f32,beep:bool -
async webrtc_set_identity nodeId:text,name:text,channels:u32,codec:NetCodec,profile:WebRtcProfile,opusBitrate:u32,opusApplication:OpusApplication -
async webrtc_create_room nodeId:text,opusBitrate:u32,opusApplication:OpusApplication,profile:WebRtcProfile,passwordHash:text auth+app
async webrtc_join_room nodeId:text,roomCode:text,opusBitrate:u32,opusApplication:OpusApplication,passwordHash:text app
async webrtc_leave_room nodeId:text -
async webrtc_session_state nodeId:text -
async webrtc_disconnect_peer nodeId:text,peerId:text -
async webrtc_remote_input_status - auth
async net_receiver_listen nodeId:text,port:u16 -
async scan_plugins - none
async plugin_status nodeId:text -
async get_plugin_params nodeId:text -
async get_plugin_state nodeId:text -
async open_plugin_editor nodeId:text,title:text -
async close_plugin_editor nodeId:text -
async apply_virtual_devices devices:VirtualDeviceConfig list state+app
async check_for_updates - app
async diagnose_update_error - app
async submit_debug_logs payload:json -
async auth_status - auth
async auth_begin_login - auth
async auth_cancel_login - auth
async auth_refresh - auth
async auth_sign_out - auth
async auth_select_team teamId:text auth
async tts_events - auth
async webrtc_create_offer nodeId:text,opusBitrate:u32,opusApplication:OpusApplication -
async webrtc_accept_offer nodeId:text,offerCode:text,opusBitrate:u32,opusApplication:OpusApplication -
async webrtc_complete_handshake nodeId:text,answerCode:text -
)";

// Renders a catalogue entry in the golden table's format, four columns separated by single spaces.
// For device_info it gives "sync device_info kind:DeviceKind,name:text -": the form, the name, the
// keys joined by commas, and a dash because it takes nothing else.
std::string row_text(const CommandSpec& spec) {
    std::string out = spec.form == Form::Sync ? "sync " : "async ";
    out += spec.name;
    out += ' ';
    // A dash stands for an empty key list, so that the row keeps its four columns.
    if (spec.args.empty()) out += '-';
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
        if (i > 0) out += ',';
        out += spec.args[i].key;
        out += ':';
        out += arg_kind_name(spec.args[i].kind);
    }
    // The order of these checks fixes the order in the text: state comes before app, as in
    // "state+app", and auth before app, as in "auth+app".
    std::vector<std::string> takes;
    if (spec.takes_app_state()) takes.push_back("state");
    if (spec.takes_auth_manager()) takes.push_back("auth");
    if (spec.takes_app_handle()) takes.push_back("app");
    // "none" is a flag the entry sets itself and differs from the dash, which means that no flag
    // tested here is set. In the golden table only scan_plugins has it.
    if ((spec.takes & TAKES_NO_PARAMETERS) != 0) takes.push_back("none");
    out += ' ';
    if (takes.empty()) out += '-';
    // The parentheses matter: the separator is chosen first and then joined to the string, giving
    // "state" and then "+app".
    for (std::size_t i = 0; i < takes.size(); ++i) out += (i > 0 ? "+" : "") + takes[i];
    return out;
}

TEST(CommandCatalogue, MatchesTheGoldenTableRowByRow) {
    // The raw string starts directly with the first row and ends with one newline, so getline
    // yields no blank row at either end.
    std::istringstream golden{std::string(GOLDEN)};
    std::string line;
    std::size_t row = 0;
    const auto catalogue = command_catalogue();
    while (std::getline(golden, line)) {
        // Has to be an ASSERT: it leaves the test before the next line would index past the end of
        // the catalogue.
        ASSERT_LT(row, catalogue.size()) << "golden row without a command: " << line;
        EXPECT_EQ(row_text(catalogue[row]), line);
        ++row;
    }
    // The loop ends with the golden text, so commands that the catalogue has beyond it show up
    // only here.
    EXPECT_EQ(row, catalogue.size());
    EXPECT_EQ(catalogue.size(), 66u);
    std::size_t sync = 0;
    std::set<std::string_view> names;
    for (const auto& spec : catalogue) {
        // The comparison adds 1 for a sync entry and 0 for an async one.
        sync += spec.form == Form::Sync;
        names.insert(spec.name);
        // Both length constants must enclose the names in the table, so adding a shorter or longer
        // command means adjusting them as well.
        EXPECT_GE(spec.name.size(), SHORTEST_COMMAND_NAME) << spec.name;
        EXPECT_LE(spec.name.size(), LONGEST_COMMAND_NAME) << spec.name;
    }
    EXPECT_EQ(sync, 26u);
    // The set drops repeats, so 66 distinct names out of 66 entries means that no name occurs
    // twice.
    EXPECT_EQ(names.size(), 66u);
}

TEST(CommandCatalogue, MatchesOnlyTheExactName) {
    for (const auto& spec : command_catalogue()) {
        // Compares addresses, not contents: the lookup must return the catalogue's own entry, and
        // each call of command_catalogue() must refer to the same storage.
        ASSERT_EQ(find_command(spec.name), &spec);
        // The index is the entry's distance from the start of the table, so the first command has
        // index 0 and the last 65.
        EXPECT_EQ(command_index(spec), static_cast<std::size_t>(&spec - command_catalogue().data()));
    }
    // Each entry is a near miss of a real name: a letter missing, added or changed, different
    // case, a space at either end, a hyphen for an underscore, or nothing at all. A prefix,
    // trimming or case-insensitive match would accept some of them.
    for (std::string_view near : {"get_log", "get_logz", "Get_logs", "get_logs ", " get_logs", "GET_LOGS", "", "start-pipeline",
                                  "webrtc_complete_handshakes"}) {
        SCOPED_TRACE(std::string(near));
        EXPECT_EQ(find_command(near), nullptr);
    }
}

TEST(CommandCatalogue, EveryBodyOfThisBuildBelongsToItsRowAndTheRestAreListed) {
    const CommandBodies bodies = builtin_command_bodies();
    // Collects the names instead of failing at the first gap, so a failure lists every command
    // without a body.
    std::vector<std::string_view> missing;
    for (const auto& spec : command_catalogue())
        if (!bodies.has_body(spec)) missing.push_back(spec.name);
    // Every command of the catalogue has its body in this build.
    EXPECT_EQ(missing, std::vector<std::string_view>{});
    // Only the wording is checked here; check_for_updates itself has a body, as the empty list
    // above shows.
    EXPECT_EQ(not_available_text("check_for_updates"), "check_for_updates is not available in this build");

    CommandBodies more;
    // A body can be set only for a name in the catalogue.
    EXPECT_THROW(more.set("no_such_command", SyncBody([](CommandCall&) { return reply_null(); })), std::logic_error);
    // This name exists, but its row is async, so a synchronous body for it is refused too.
    EXPECT_THROW(more.set("start_pipeline", SyncBody([](CommandCall&) { return reply_null(); })), std::logic_error);
}

// Walks the event catalogue once to check each entry and gather its name, then compares all names
// with the golden list.
TEST(EventCatalogue, ListsTheTwentyEventsOnceEachUnderNamesTheFanoutSends) {
    const std::vector<std::string_view> golden{
        "audio://state",          "audio://speaker_error",       "audio://node_error",
        "audio://node_recovered", "audio://meter",
        "audio://lufs",           "audio://gr",                  "audio://scope",
        "audio://device_volume",  "audio://audio_file_progress", "audio://recorder_progress",
        "audio://tts_status",     "audio://webrtc_connected",    "audio://webrtc_disconnected",
        "audio://webrtc_meta",    "audio://webrtc_error",        "auth://status_changed",
        "auth://login_error",     "plugin://editor-closed",      "error://panic"};
    std::vector<std::string_view> names;
    for (const auto& spec : event_catalogue()) {
        SCOPED_TRACE(std::string(spec.name));
        names.push_back(spec.name);
        EXPECT_TRUE(valid_event_name(spec.name));
        // As with commands, the lookup must return the catalogue's own entry, not a copy.
        EXPECT_EQ(find_event(spec.name), &spec);
        // Holds in both directions: a text payload lists no keys, and a payload of another kind
        // lists at least one.
        EXPECT_EQ(spec.payload == EventPayload::Text, spec.keys.empty());
        // Repeated keys collapse in the set, so equal sizes mean that the event names each key
        // once.
        std::set<std::string_view> keys(spec.keys.begin(), spec.keys.end());
        EXPECT_EQ(keys.size(), spec.keys.size());
    }
    // Comparing vectors checks order and count as well as spelling, so a new event must be added
    // to the golden list at the same position.
    EXPECT_EQ(names, golden);
    // Different case, a trailing space, a missing slash, a missing scheme and an empty name must
    // all find nothing.
    for (std::string_view near : {"audio://Meter", "audio://meter ", "audio:/meter", "meter", ""}) {
        SCOPED_TRACE(std::string(near));
        EXPECT_EQ(find_event(near), nullptr);
    }
}

}  // namespace
}  // namespace tessel::commands
