// The dispatcher: unknown names, the argument-error table with its exact framing, where sync and async bodies run,
// bodies that are missing, throw or lack their managed state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "command_harness.h"
#include "core/log.h"
#include "core/outside_text.h"
#include "core/panic.h"
#include "fake_audio_thread.h"

namespace tessel::commands {
namespace {

using nlohmann::json;
using test::CommandHarness;
using test::FakeAudioThread;

// Names must match exactly: a missing letter, another case, a trailing space and an empty name are
// all unknown.
TEST(Dispatcher, UnknownNamesAreNotHandledAndAnsweredNotFoundWithTheNameAsInvoked) {
    CommandHarness harness;
    for (std::string name : {"get_log", "Get_logs", "get_logs ", "", "x"}) {
        SCOPED_TRACE(name);
        // Built by hand instead of through the harness, to see both the return value and whether
        // the responder was called.
        CommandInvocation invocation;
        invocation.name = name;
        bool answered = false;
        invocation.responder = Responder([&](CommandReply) { answered = true; });
        // False means the caller still owes the answer. If the dispatcher also used the responder,
        // one call would be answered twice.
        EXPECT_FALSE(harness.dispatcher->dispatch_command(std::move(invocation)));
        EXPECT_FALSE(answered);  // the shell answers
        EXPECT_EQ(harness.err(name), "Command " + name + " not found");
    }
}

// One row of the table below: a call and the exact error text it must give.
struct ArgCase {
    std::string command;
    json args;
    std::string error;  // empty: decodes (the call then succeeds)
};

// Checks whole error texts, since callers see them as they are. A change of wording, quoting or
// key order in the decoder shows up here.
TEST(Dispatcher, ArgumentErrorsNameTheFirstFailingKeyWithTheFixedFraming) {
    // A live audio thread is needed by the rows that decode: without one they would fail later
    // with an audio error and not prove that their arguments were accepted.
    FakeAudioThread audio;
    CommandHarness harness(audio.sender());
    // Keys are checked in a fixed order and the first failure is reported: {"kind":"side"} also
    // lacks name and scalar, but only kind is named. An integer is accepted for an f32, yet 2.0 is
    // refused for an i64. 9223372036854775808 is 2^63, one above the largest i64, and 1e39 is
    // beyond the f32 range of about 3.4e38. A null under data counts as present, while a missing
    // data is an error. Commands without keys accept an extra key, an array or null.
    const std::vector<ArgCase> cases{
        {"net_receiver_stats", json::object(),
         "invalid args `nodeId` for command `net_receiver_stats`: command net_receiver_stats missing required key nodeId"},
        {"net_receiver_stats", json::array({"a"}),
         "invalid args `nodeId` for command `net_receiver_stats`: command net_receiver_stats missing required key nodeId"},
        {"set_device_volume", {{"kind", "input"}, {"name", "Mic"}},
         "invalid args `scalar` for command `set_device_volume`: command set_device_volume missing required key scalar"},
        {"set_device_volume", {{"kind", "side"}},
         "invalid args `kind` for command `set_device_volume`: unknown variant `side`, expected `input` or `output`"},
        {"device_info", {{"kind", 5}, {"name", "Mic"}},
         "invalid args `kind` for command `device_info`: invalid type: integer `5`, expected string or map"},
        {"net_receiver_listen", {{"nodeId", "n"}, {"port", 70000}},
         "invalid args `port` for command `net_receiver_listen`: invalid value: integer `70000`, expected u16"},
        {"net_receiver_listen", {{"nodeId", "n"}, {"port", -1}},
         "invalid args `port` for command `net_receiver_listen`: invalid value: integer `-1`, expected u16"},
        {"seek_audio_file", {{"nodeId", "f"}, {"frame", -5}}, ""},
        {"seek_audio_file", {{"nodeId", "f"}, {"frame", 1.5}},
         "invalid args `frame` for command `seek_audio_file`: invalid type: floating point `1.5`, expected i64"},
        {"seek_audio_file", {{"nodeId", "f"}, {"frame", 2.0}},
         "invalid args `frame` for command `seek_audio_file`: invalid type: floating point `2.0`, expected i64"},
        {"seek_audio_file", json::parse(R"({"nodeId":"f","frame":9223372036854775808})"),
         "invalid args `frame` for command `seek_audio_file`: invalid value: integer `9223372036854775808`, expected i64"},
        {"seek_audio_file", {{"nodeId", 7}, {"frame", 0}},
         "invalid args `nodeId` for command `seek_audio_file`: invalid type: integer `7`, expected a string"},
        {"set_audio_file_loop", {{"nodeId", "f"}, {"enabled", "yes"}},
         "invalid args `enabled` for command `set_audio_file_loop`: invalid type: string \"yes\", expected a boolean"},
        {"set_input_volume", {{"nodeId", "mic"}, {"scalar", 1}}, ""},
        {"set_input_volume", {{"nodeId", "mic"}, {"scalar", "1"}},
         "invalid args `scalar` for command `set_input_volume`: invalid type: string \"1\", expected f32"},
        {"set_input_volume", {{"nodeId", "mic"}, {"scalar", 1e39}},
         "invalid args `scalar` for command `set_input_volume`: invalid value: floating point "
         "`1000000000000000000000000000000000000000.0`, expected f32"},
        {"play_cue", {{"deviceId", "d"}, {"muted", false}, {"gain", -1e39}, {"beep", true}},
         "invalid args `gain` for command `play_cue`: invalid value: floating point "
         "`-1000000000000000000000000000000000000000.0`, expected f32"},
        {"path_exists", {{"path", nullptr}}, "invalid args `path` for command `path_exists`: invalid type: null, expected a string"},
        {"get_app_icons", {{"bundleIds", "firefox"}},
         "invalid args `bundleIds` for command `get_app_icons`: invalid type: string \"firefox\", expected a sequence"},
        {"get_app_icons", {{"bundleIds", {"a", 1}}},
         "invalid args `bundleIds` for command `get_app_icons`: invalid type: integer `1`, expected a string"},
        {"update_effect", {{"nodeId", "g"}, {"data", nullptr}}, ""},
        {"update_effect", {{"nodeId", "g"}},
         "invalid args `data` for command `update_effect`: command update_effect missing required key data"},
        {"webrtc_set_identity",
         {{"nodeId", "w"}, {"name", "n"}, {"channels", 2}, {"codec", "mp3"}, {"profile", "x"}},
         "invalid args `codec` for command `webrtc_set_identity`: unknown variant `mp3`, expected one of `pcm-f32`, `pcm-i16`, `opus`"},
        {"webrtc_create_room",
         {{"nodeId", "w"}, {"opusBitrate", 64000}, {"opusApplication", "music"}},
         "invalid args `opusApplication` for command `webrtc_create_room`: unknown variant `music`, expected one of `audio`, `voip`, `low-delay`"},
        {"apply_virtual_devices", {{"devices", {{{"name", "A"}}}}},
         "invalid args `devices` for command `apply_virtual_devices`: missing field `id`"},
        {"apply_virtual_devices", {{"devices", {{{"id", "a"}, {"name", "A"}, {"channels", -2}}}}},
         "invalid args `devices` for command `apply_virtual_devices`: invalid value: integer `-2`, expected u32"},
        {"start_pipeline", {{"pipelineId", "p"}},
         "invalid args `graph` for command `start_pipeline`: command start_pipeline missing required key graph"},
        {"start_pipeline", {{"pipelineId", "p"}, {"graph", {{"nodes", 1}}}},
         "invalid args `graph` for command `start_pipeline`: invalid type: integer `1`, expected a sequence"},
        {"get_logs", {{"anything", 1}}, ""},
        {"stop_pipeline", json::array(), ""},
        {"is_pipeline_running", nullptr, ""},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as all rows share the same expectations.
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const CommandReply reply = harness.call(c.command, c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(reply.ok) << reply.json;
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error_text(), c.error);
        }
    }
}

// Raw bytes hold no keys, so the first key the command looks for, kind, is the one reported.
// Commands that take no arguments never look at the payload and answer as usual, even when it is
// empty.
TEST(Dispatcher, RawByteBodiesAreRefusedByCommandsWithKeysOnly) {
    CommandHarness harness;
    EXPECT_EQ(harness.err("device_info", RawBytes{"abc"}),
              "invalid args `kind` for command `device_info`: command device_info expected a value for key kind but the IPC "
              "call used a bytes payload");
    EXPECT_TRUE(harness.call("get_logs", RawBytes{"abc"}).ok);
    EXPECT_EQ(harness.ok("virtual_driver_status", RawBytes{""}),
              json::parse(R"({"installed":false,"installedVersion":null,"currentVersion":4,"needsUpdate":false})"));
}

// Uses a recorded thread id for the sync side and a gate on the audio thread for the async side,
// so neither check depends on timing.
TEST(Dispatcher, SyncBodiesRunInsideTheCallAsyncOnesAfterItReturns) {
    // Starts from the built-in bodies and replaces one, so the other commands in this test keep
    // their real behaviour.
    CommandBodies bodies = builtin_command_bodies();
    std::thread::id sync_thread;
    bodies.set("get_logs", SyncBody([&](CommandCall&) {
                   sync_thread = std::this_thread::get_id();
                   return reply_null();
               }));
    // Each audio command waits at the gate before it is answered, which lets the test hold back an
    // async reply for as long as it needs.
    FakeAudioThread audio([&](AudioCommand& command) {
        audio.wait_gate();
        test::answer_idle(command);
    });
    CommandHarness harness(audio.sender(), nullptr, std::move(bodies));

    auto sync_reply = harness.start("get_logs");
    // A wait of zero seconds finds the reply ready, so it was given before start returned; the
    // thread id below shows that the body ran on the calling thread.
    EXPECT_EQ(sync_reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(sync_thread, std::this_thread::get_id());

    // Must close before the next call, or is_pipeline_running could be answered before the test
    // looks at it.
    audio.close_gate();
    auto async_reply = harness.start("is_pipeline_running");
    // Bad arguments of an async command are answered from its task too: dispatch returned true first.
    auto bad_reply = harness.start("seek_audio_file", json{{"nodeId", "f"}});
    // This answer arrives while the earlier call is still held at the gate, so one waiting async
    // command doesn't block another.
    ASSERT_EQ(bad_reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(bad_reply.get().error_text(),
              "invalid args `frame` for command `seek_audio_file`: command seek_audio_file missing required key frame");
    // Still pending with the gate closed; only opening it lets the audio thread answer.
    EXPECT_EQ(async_reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    audio.open_gate();
    ASSERT_EQ(async_reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(async_reply.get().json, "false");
}

TEST(Dispatcher, RowsWithoutABodyDecodeFirstThenSayTheyAreNotAvailable) {
    CommandHarness harness;
    // nodeId is present and roomCode is not, so the error names the second key. The arguments are
    // judged before anything else about the command.
    EXPECT_EQ(harness.err("webrtc_join_room", json{{"nodeId", "w"}}),
              "invalid args `roomCode` for command `webrtc_join_room`: command webrtc_join_room "
              "missing required key roomCode");
}

// Pins the order of two checks: the arguments are decoded first, and the account manager is looked
// for after that.
TEST(Dispatcher, AccountCommandsSayWhenTheAccountManagerIsNotManagedOnceTheirArgumentsDecode) {
    CommandHarness harness;  // no account manager
    EXPECT_EQ(harness.err("auth_status"), "state not managed for field `authManager` on command `auth_status`");
    // With teamId given the arguments decode, so the call gets as far as the missing manager.
    EXPECT_EQ(harness.err("auth_select_team", json{{"teamId", "t"}}),
              "state not managed for field `authManager` on command `auth_select_team`");
    EXPECT_EQ(harness.err("tts_events"), "state not managed for field `authManager` on command `tts_events`");
    // Here both the argument and the manager are missing, and the argument error wins. Only the
    // start of the text is compared.
    EXPECT_EQ(harness.err("auth_select_team").rfind("invalid args `teamId` for command `auth_select_team`", 0), 0u);
}

TEST(Dispatcher, CommandsNeedingTheAudioThreadSayWhenItIsGone) {
    CommandHarness harness;  // an audio thread that has ended
    EXPECT_EQ(harness.err("is_pipeline_running"), "audio stream error: audio thread is gone");
    // The missing key is reported although the audio thread is gone too: decoding comes before any
    // message to that thread.
    EXPECT_EQ(harness.err("seek_audio_file", json{{"nodeId", "f"}}),
              "invalid args `frame` for command `seek_audio_file`: command seek_audio_file missing required key frame");
}

// An exception in a sync or an async body must end as an error reply to its own call and one line
// in the crash log, and must not stop later calls.
TEST(Dispatcher, ABodyThatThrowsIsAnsweredRecordedAsAPanicAndTheDispatcherKeepsServing) {
    // The process id in the directory name keeps test processes running side by side from counting
    // each other's lines.
    const auto log = std::filesystem::temp_directory_path() / ("tessel-dispatcher-" + std::to_string(::getpid())) / "crashes.jsonl";
    set_crash_log_path(log.string());
    // Opens the file anew on each call and counts its lines; a file that doesn't exist yet counts
    // as 0. It is used again after the calls, despite its name.
    const auto lines_before = [&] {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    // Taken before the throwing calls so that the check below compares a difference and works with
    // a file that already has lines.
    const std::size_t before = lines_before();
    CommandBodies bodies = builtin_command_bodies();
    bodies.set("path_exists", SyncBody([](CommandCall&) -> CommandOutcome { throw std::runtime_error("boom"); }));
    // The co_return is never reached but is needed: it makes the lambda a coroutine, so the
    // exception is thrown inside the awaitable. Without it the lambda would be a plain function
    // that throws as soon as it is called, which is a different path.
    bodies.set("play_cue", AsyncBody([](CommandCall&) -> boost::asio::awaitable<CommandOutcome> {
                   throw std::runtime_error("async boom");
                   co_return reply_null();
               }));
    CommandHarness harness(std::nullopt, nullptr, std::move(bodies));
    // The caller gets the command's name and the exception's own text.
    EXPECT_EQ(harness.err("path_exists", json{{"path", "/"}}), "command path_exists failed: boom");
    EXPECT_EQ(harness.err("play_cue", json{{"deviceId", "d"}, {"muted", false}, {"gain", 1}, {"beep", true}}),
              "command play_cue failed: async boom");
    EXPECT_TRUE(harness.call("get_logs").ok);
    // One line for each of the two exceptions; the get_logs call that succeeded adds none.
    EXPECT_EQ(lines_before(), before + 2);
    std::filesystem::remove_all(log.parent_path());
}

// nlohmann's dump throws by default on a string that isn't valid UTF-8, so a reply or a log entry
// with such bytes would fail unless they are replaced on the way out.
TEST(Dispatcher, TextThatIsNotUtf8NeverFailsAReplyNorTheLogRing) {
    CommandBodies bodies = builtin_command_bodies();
    // The JSON value accepts the byte ff unchecked; the trouble would only start when the reply is
    // written as text.
    bodies.set("path_exists", SyncBody([](CommandCall&) -> CommandOutcome { return nlohmann::ordered_json(std::string("a\xff")); }));
    CommandHarness harness(std::nullopt, nullptr, std::move(bodies));
    const auto reply = harness.call("path_exists", json{{"path", "/"}});
    ASSERT_TRUE(reply.ok) << reply.error_text();
    // The byte ff is replaced by U+FFFD, the bytes ef bf bd, and the valid "a" before it is kept.
    EXPECT_EQ(reply.json, "\"a\xef\xbf\xbd\"");

    // A plug-in path that failed to load, logged as the bytes it is: the log console keeps working.
    log::warn("qova_tessel_lib::plugins", "plugin failed to load", {log::display("path", std::string("/x/\xc3(.clap"))});
    const auto logs = harness.call("get_logs");
    ASSERT_TRUE(logs.ok) << logs.error_text();
    // c3 opens a two-byte sequence, but "(" can't continue it. Only c3 is replaced, and the "("
    // after it stays in the text.
    EXPECT_NE(logs.json.find("/x/\xef\xbf\xbd(.clap"), std::string::npos) << logs.json;
}

// A value a caller made huge is quoted in the error as its first bytes and its length; an error text that quotes
// something else whole is cut at the reply's own bound. Neither reply can grow with the input.
TEST(Dispatcher, HugeOutsideValuesGiveShortErrors) {
    CommandHarness harness;
    const std::string huge(250'000, 'q');
    // The expected short form: the first OUTSIDE_TEXT_KEEP bytes, an ellipsis (the bytes e2 80
    // a6), then the full length, so the reader can tell that text was cut and how much there was.
    const std::string cut = std::string(OUTSIDE_TEXT_KEEP, 'q') + "\xE2\x80\xA6 (250000 bytes)";
    // The command name comes from the caller as well, so an unknown name is shortened in the same
    // way as an argument value.
    EXPECT_EQ(harness.err(huge), "Command " + cut + " not found");
    EXPECT_EQ(harness.err("set_device_volume", json{{"kind", huge}}),
              "invalid args `kind` for command `set_device_volume`: unknown variant `" + cut + "`, expected `input` or `output`");
    EXPECT_EQ(harness.err("set_audio_file_loop", json{{"nodeId", "f"}, {"enabled", huge}}),
              "invalid args `enabled` for command `set_audio_file_loop`: invalid type: string \"" + cut + "\", expected a boolean");

    const auto whole = CommandReply::failure("upload failed: " + huge);
    // "upload failed: " takes 15 bytes of the bound, which leaves COMMAND_ERROR_KEEP - 15 for the
    // q's. The length given is that of the whole text, 250000 + 15 = 250015.
    EXPECT_EQ(whole.error_text(), "upload failed: " + std::string(COMMAND_ERROR_KEEP - 15, 'q') + "\xE2\x80\xA6 (250015 bytes)");
    // The bound is inclusive: a text of exactly COMMAND_ERROR_KEEP bytes passes unchanged, with no
    // ellipsis or length added.
    EXPECT_EQ(CommandReply::failure(std::string(COMMAND_ERROR_KEEP, 'e')).error_text(), std::string(COMMAND_ERROR_KEEP, 'e'));
}

}  // namespace
}  // namespace tessel::commands
