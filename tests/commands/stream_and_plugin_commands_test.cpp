// The network stream and plug-in commands through the dispatcher: a receiver bound by net_receiver_listen and fed
// real datagrams on 127.0.0.1, its figures and the null answers for unknown nodes; the plug-in scan, and status,
// parameters and state of a live instance of the test CLAP plug-in and of a node without one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "command_harness.h"
#include "net/net_audio_frame.h"
#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "net/tts/tts_runtime.h"
#include "platform/glib/glib_loop_thread.h"
#include "plugins/plugin_registry.h"
#include "support/eventually.h"
#include "../plugins/test_fx_library.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Binding to port 0 makes the system pick an unused port, whose number is read back from the bound
// socket. The socket closes on return, which leaves the port free for the receiver under test to
// bind.
std::uint16_t free_udp_port() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, {boost::asio::ip::address_v4::loopback(), 0});
    return socket.local_endpoint().port();
}

// One 16-bit PCM frame (600 samples of silence) for `stream_index`, sent to 127.0.0.1:port.
void send_frame(std::uint16_t port, std::uint8_t stream_index, std::uint16_t sequence) {
    // The vector is zero-filled, so the samples after the header are silence without further work.
    // 600 samples of 2 bytes give 1200 bytes beside the header, the size the receiver's byte count
    // is checked against below.
    std::vector<std::uint8_t> datagram(net::NET_FRAME_HEADER_BYTES + 600 * 2, 0);
    net::write_net_frame_header(datagram.data(), static_cast<std::uint8_t>(NetCodec::PcmI16), stream_index, sequence);
    boost::asio::io_context io;
    // The socket is opened but not bound, so it gets a source port on its first send. Successive
    // frames may therefore come from different ports.
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
    socket.send_to(boost::asio::buffer(datagram), {boost::asio::ip::address_v4::loopback(), port});
}

// gtest builds a new fixture for each test, so a receiver or speech stream made in one test is
// unknown to the next.
class StreamCommands : public ::testing::Test {
protected:
    test::CommandHarness harness;
};

TEST_F(StreamCommands, UnknownNodesAnswerNullAndReleaseChangesNothing) {
    // `json()` is null: asking about a node that does not exist, or releasing it, is a success
    // with a null answer, not an error.
    for (const char* command : {"net_receiver_stats", "net_sender_stats", "net_receiver_release"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(harness.ok(command, json{{"nodeId", "nobody"}}), json());
    }
    // 70000 is above 65535, the largest port, so the call fails while its arguments are decoded.
    // `rfind(text, 0) == 0` is a prefix test: only the start of the message is fixed here.
    EXPECT_EQ(harness.err("net_receiver_listen", json{{"nodeId", "rx"}, {"port", 70000}}).rfind("invalid args `port`", 0), 0u);
}

// A WebRTC node without a session has no buffered audio and no peers; none of these is an error, so the node
// component's polling never reports a failure. A mute that cannot happen says so instead of answering success.
TEST_F(StreamCommands, WebRtcFiguresOfANodeWithoutASession) {
    struct Case {
        const char* command;
        json args;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"webrtc_buffer_ms", {{"nodeId", "rtc"}}, "0"},
        {"webrtc_peer_stats", {{"nodeId", "rtc"}}, "{}"},
        {"webrtc_peer_pings", {{"nodeId", "rtc"}}, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The raw reply text is compared, not parsed JSON, so `0` and `{}` have to come out
        // exactly so and a null would fail.
        const auto reply = harness.call(c.command, c.args);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.json, c.reply);
    }
    EXPECT_EQ(harness.err("webrtc_set_peer_muted", json{{"nodeId", "rtc"}, {"peerId", "p"}, {"muted", true}}),
              "invalid graph: no session for rtc");
    // This node has no session either, yet the error is about the argument: decoding comes before
    // the session lookup.
    EXPECT_EQ(harness.err("webrtc_set_peer_muted", json{{"nodeId", "rtc"}, {"peerId", "p"}, {"muted", "yes"}})
                  .rfind("invalid args `muted` for command `webrtc_set_peer_muted`", 0),
              0u);
}

TEST_F(StreamCommands, SpeechStatusAnswersFromTheRuntimeOrWithAnIdleRecord) {
    net::TtsRuntime& tts = harness.services.tts();
    const auto status = [&](const char* event, const char* language) {
        return harness.call("tts_stream_status", json{{"eventId", event}, {"language", language}});
    };
    // An event id of nothing but blanks counts as missing.
    EXPECT_EQ(harness.err("tts_stream_status", json{{"eventId", " \t"}, {"language", "en"}}), "TTS event is missing.");
    EXPECT_EQ(harness.err("tts_stream_status", json{{"eventId", "ev"}, {"language", "auto"}}), "TTS language is invalid.");
    // Both arguments are bad here, and the answer names the event: it is checked before the
    // language.
    EXPECT_EQ(harness.err("tts_stream_status", json{{"eventId", ""}, {"language", "auto"}}), "TTS event is missing.");
    // The record carries the normalised key, not the caller's spelling: " ev 1 " loses its outer
    // blanks but keeps the inner one, and "PT_br" becomes "pt-br". No stream exists yet, so the
    // figures are zero or null.
    const std::string idle = R"({"eventId":"ev 1","language":"pt-br","state":"idle","provider":null,"message":null,)"
                             R"("firstMediaToSourceDspMs":null,"latestOutputJitterDepthMs":0,)"
                             R"("latestOutputJitterTargetMs":0,"aggregateOutputUnderruns":0})";
    EXPECT_EQ(status(" ev 1 ", "PT_br").json, idle);

    ASSERT_TRUE(tts.init_tts_runtime(AppHandle(), {}));
    // Acquired as "pt-BR" and queried as "pt-br" below: both spellings must reach the same stream.
    auto stream = tts.acquire_tts_stream("ev 1", "pt-BR");
    ASSERT_TRUE(stream);
    (*stream)->stats->jitter_depth = 47;
    (*stream)->stats->jitter_target = 720;
    (*stream)->stats->underruns = 3;
    net::set_tts_status((*stream)->status, net::TTS_STATE_ERROR, std::nullopt, "TTS connection closed.");
    // The depth and target stored above are answered in milliseconds, at 24 units to one: 720 / 24
    // = 30, while 47 / 24 = 1.96 is cut to 1, not rounded to 2. The underruns pass through
    // unchanged.
    EXPECT_EQ(status("ev 1", "pt-br").json,
              R"({"eventId":"ev 1","language":"pt-br","state":"error","provider":null,)"
              R"("message":"TTS connection closed.","firstMediaToSourceDspMs":null,"latestOutputJitterDepthMs":1,)"
              R"("latestOutputJitterTargetMs":30,"aggregateOutputUnderruns":3})");
    // Assigning an error to the result destroys the stream handle it held. With that handle gone
    // the status is the idle record again, and the earlier error text is not kept.
    stream = Unexpected(AudioError::stream("released"));
    EXPECT_EQ(status("ev 1", "pt-br").json, idle);
}

TEST_F(StreamCommands, AListenedReceiverCountsDatagramsKeepsItsCountersOnTheSamePortAndRestartsOnAnother) {
    const std::uint16_t port = free_udp_port();
    EXPECT_EQ(harness.ok("net_receiver_listen", json{{"nodeId", "rx"}, {"port", port}}), json());
    // The node answers with a zeroed record as soon as listen has returned, no longer with the
    // null of an unknown node.
    EXPECT_EQ(harness.call("net_receiver_stats", json{{"nodeId", "rx"}}).json,
              R"({"bytes":0,"packets":0,"lost":0,"channels":0,"bufferMs":0,"clamped":0})");

    // The receive task binds the port a moment after the answer: send until the first datagram is counted.
    std::uint16_t sequence = 0;
    // A datagram sent before the port is bound is lost without an error, so each attempt sends a
    // new one with the next sequence number instead of waiting for the first. The number that
    // arrive varies, which is why the checks below compare figures with each other.
    ASSERT_TRUE(test::eventually([&] {
        send_frame(port, 3, sequence++);
        return harness.ok("net_receiver_stats", json{{"nodeId", "rx"}})["packets"].get<std::uint64_t>() > 0;
    }, 10s));
    const json counted = harness.ok("net_receiver_stats", json{{"nodeId", "rx"}});
    // The channel count follows the highest stream index, not the number of streams heard: index 3
    // gives 3 + 1 = 4.
    EXPECT_EQ(counted["channels"], 4);  // stream index 3 alone
    // Each datagram counts whole, header included: 1204 bytes, of which 1200 are samples.
    EXPECT_EQ(counted["bytes"].get<std::uint64_t>(), counted["packets"].get<std::uint64_t>() * 1204);

    // Listening again on the same port keeps the counters. The check is "at least", since
    // datagrams sent earlier may still be counted in between.
    EXPECT_EQ(harness.ok("net_receiver_listen", json{{"nodeId", "rx"}, {"port", port}}), json());
    EXPECT_GE(harness.ok("net_receiver_stats", json{{"nodeId", "rx"}})["packets"], counted["packets"]);

    // A different port restarts the receiver, so its packets begin at 0 again.
    EXPECT_EQ(harness.ok("net_receiver_listen", json{{"nodeId", "rx"}, {"port", free_udp_port()}}), json());
    EXPECT_EQ(harness.ok("net_receiver_stats", json{{"nodeId", "rx"}})["packets"], 0);

    // After the release the node is unknown again and its figures are null, not zero.
    EXPECT_EQ(harness.ok("net_receiver_release", json{{"nodeId", "rx"}}), json());
    EXPECT_EQ(harness.ok("net_receiver_stats", json{{"nodeId", "rx"}}), json());
}

// A registry that finds the test plug-ins only, working on its own loop thread.
std::unique_ptr<PluginRegistry> test_plugin_registry(GlibLoopThread& loop) {
    PluginHostingConfig config;
    // Only CLAP_PATH is answered and every other variable reads as unset. With the system folders
    // emptied below, plug-ins installed on the machine cannot enter the scan.
    config.clap_environment.getenv = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "CLAP_PATH") return test::test_fx_folder();
        return std::nullopt;
    };
    config.clap_environment.system_folders = {};
    auto registry = std::make_unique<PluginRegistry>(config);
    // The loop is borrowed: the caller's GlibLoopThread has to outlive the returned registry.
    registry->attach_main_loop(loop.loop());
    return registry;
}

class PluginCommands : public ::testing::Test {
protected:
    // Destroyed in reverse: the commands' tasks end before the registry, and the registry before its loop.
    GlibLoopThread loop;
    std::unique_ptr<PluginRegistry> registry = test_plugin_registry(loop);
    // The harness gets a plain pointer and does not own the registry. Members are initialised in
    // the order declared, so loop, registry and harness must stay in this order.
    test::CommandHarness harness{test::CommandServiceParts{.plugins = registry.get()}};
};

TEST_F(PluginCommands, TheScanListsTheTestPluginsAsDescriptors) {
    // `ordered_json` keeps the keys as they came, whereas plain `json` sorts them. That is what
    // lets the comparison below check the order of the keys too.
    const auto found = nlohmann::ordered_json::parse(harness.call("scan_plugins").json);
    ASSERT_TRUE(found.is_array());
    const auto gain = std::find_if(found.begin(), found.end(), [](const auto& d) { return d["pluginId"] == "tessel.test.gain"; });
    ASSERT_NE(gain, found.end()) << found;
    // The uid is the format, the path and the plug-in id joined by colons.
    EXPECT_EQ(gain->dump(), nlohmann::ordered_json({{"uid", "clap:" + test::test_fx_path() + ":tessel.test.gain"},
                                  {"format", "clap"},
                                  {"path", test::test_fx_path()},
                                  {"pluginId", "tessel.test.gain"},
                                  {"name", "Test Gain"},
                                  {"vendor", "Qova Test"},
                                  {"version", "1.0.0"}})
                                .dump())
        << "keys in the reply's order";
    // The scan takes no parameters: whatever body comes is not read.
    EXPECT_EQ(harness.call("scan_plugins", commands::RawBytes{"x"}).json, harness.call("scan_plugins").json);
}

TEST_F(PluginCommands, ANodeWithoutAnInstanceGetsTheDefaultAnswers) {
    // No instance still means a full status record, with a null path and no editor, whereas the
    // parameters are an empty list and the state is null.
    EXPECT_EQ(harness.call("plugin_status", json{{"nodeId", "none"}}).json, R"({"path":null,"hasEditor":false})");
    EXPECT_EQ(harness.ok("get_plugin_params", json{{"nodeId", "none"}}), json::array());
    EXPECT_EQ(harness.ok("get_plugin_state", json{{"nodeId", "none"}}), json());
}

TEST_F(PluginCommands, ALiveInstanceAnswersItsStatusParametersAndState) {
    PluginCreateRequest request;
    request.node_id = "fx";
    request.path = test::test_fx_path();
    request.plugin_id = "tessel.test.gain";
    request.param_ring = registry->new_param_ring();
    request.channels = 2;
    request.sample_rate = 48000;
    request.record_format = true;
    // The instance is made through the registry directly, without a pipeline. The commands find it
    // by its node id "fx", and `loaded` keeps it alive until the test ends. On failure the variant
    // holds the error text, which the assertion prints.
    auto loaded = registry->load_plugin_instance(PluginFormat::Clap, request);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PluginNode>>(loaded)) << std::get<std::string>(loaded);

    EXPECT_EQ(harness.ok("plugin_status", json{{"nodeId", "fx"}}), json({{"path", test::test_fx_path()}, {"hasEditor", true}}));
    const auto params = nlohmann::ordered_json::parse(harness.call("get_plugin_params", json{{"nodeId", "fx"}}).json);
    ASSERT_EQ(params.size(), 3u) << params;  // the hidden parameter is not listed
    // Compared as text, which fixes the order of the keys and the form of the numbers (`0.0`, not
    // `0`).
    EXPECT_EQ(params[0].dump(), R"({"id":7,"name":"Gain","min":0.0,"max":2.0,"default":1.0,"value":1.0,"stepped":false,"readOnly":false})");
    EXPECT_EQ(params[1]["readOnly"], true);
    const json state = harness.ok("get_plugin_state", json{{"nodeId", "fx"}});
    ASSERT_TRUE(state.is_string()) << state;
    // The test plug-in's state starts with its own id and a bar; what follows is left open.
    EXPECT_EQ(state.get<std::string>().rfind("tessel.test.gain|", 0), 0u) << state;
}

}  // namespace
}  // namespace tessel
