// The WebRTC peer commands through the dispatcher on a run with WebRTC: identity rules, the state of a node with
// and without a session, mute that answers what happened, disconnect and leave.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/run_task.h"
#include "rtc/scripted_signaling.h"
#include "rtc/session/webrtc_runtime.h"
#include "rtc/session_peers.h"
#include "rtc/signaling/room_task.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace tessel {
namespace {

using nlohmann::json;

const std::string PEER = "a0000000000000000000000a";

class WebRtcCommands : public ::testing::Test {
protected:
    WebRtcCommands() {
        runtime.executor = harness.executor.tasks();
        runtime.clock = std::make_shared<test::ManualClock>();
        harness.env.webrtc = owned;
    }
    // The signalling connector's scripted sockets hold channels of the harness's run time, which goes first (it is
    // declared after the WebRTC side): they go while it still runs (unless a test let go of that side itself).
    ~WebRtcCommands() override {
        if (owned) owned->signaling = {};
    }

    // A peer entered in the node's session (without a connection: these commands never touch one).
    std::shared_ptr<rtc::WebRtcPeer> add_peer(const std::string& node) {
        auto session = runtime.sessions.get_or_create_session(node, 64000, OpusApplication::Audio);
        auto peer = std::make_shared<rtc::WebRtcPeer>(PEER, nullptr);
        EXPECT_TRUE(*test::run_task(harness.executor.tasks(), session->peers.insert(peer)));
        return peer;
    }

    std::shared_ptr<rtc::WebRtcRuntime> owned = std::make_shared<rtc::WebRtcRuntime>();
    rtc::WebRtcRuntime& runtime = *owned;
    test::CommandHarness harness;
};

TEST_F(WebRtcCommands, IdentityIsAnnouncedByItsRules) {
    const auto identity = [&](std::uint32_t channels, const char* codec, const char* profile, std::uint32_t bitrate) {
        harness.ok("webrtc_set_identity", json{{"nodeId", "rtc"},
                                               {"name", "Studio"},
                                               {"channels", channels},
                                               {"codec", codec},
                                               {"profile", profile},
                                               {"opusBitrate", bitrate},
                                               {"opusApplication", "voip"}});
        return runtime.sessions.find("rtc")->identity->snapshot();
    };
    auto id = identity(0, "opus", "collaborator", 96000);
    EXPECT_EQ(id.channels, 1u);
    EXPECT_EQ(id.codec, NetCodec::Opus);
    EXPECT_EQ(identity(300, "pcm-f32", "collaborator", 32000).channels, 255u);
    id = identity(4, "opus", "dashboard-input", 32000);
    EXPECT_EQ(id.channels, 1u);
    EXPECT_EQ(id.codec, NetCodec::PcmI16);
    EXPECT_EQ(runtime.sessions.find("rtc")->opus_bitrate, 96000u) << "the first call's Opus settings stay";
    EXPECT_EQ(runtime.sessions.find("rtc")->opus_application, OpusApplication::Voip);
}

TEST_F(WebRtcCommands, StateMuteDisconnectAndLeave) {
    EXPECT_EQ(harness.ok("webrtc_session_state", json{{"nodeId", "nobody"}}).dump(),
              R"({"peers":[],"phase":"idle","reconnecting":false,"roomCode":null})");
    EXPECT_EQ(runtime.sessions.find("nobody"), nullptr) << "reading a state creates no session";
    EXPECT_EQ(harness.err("webrtc_disconnect_peer", json{{"nodeId", "nobody"}, {"peerId", PEER}}),
              "invalid graph: no session for nobody");
    EXPECT_EQ(harness.ok("webrtc_leave_room", json{{"nodeId", "nobody"}}), json());

    auto peer = add_peer("rtc");
    peer->cells->channels = 2;
    const auto reply = harness.call("webrtc_session_state", json{{"nodeId", "rtc"}});
    EXPECT_EQ(reply.json, R"({"phase":"idle","roomCode":null,"peers":[{"peerId":")" + PEER +
                              R"(","muted":false,"name":"","channels":[0,1]}],"reconnecting":false})");

    EXPECT_EQ(harness.ok("webrtc_set_peer_muted", json{{"nodeId", "rtc"}, {"peerId", PEER}, {"muted", true}}), json());
    EXPECT_TRUE(peer->cells->muted);
    EXPECT_EQ(harness.err("webrtc_set_peer_muted", json{{"nodeId", "rtc"}, {"peerId", "x"}, {"muted", true}}),
              "invalid graph: no peer x in session");
    EXPECT_EQ(harness.ok("webrtc_peer_pings", json{{"nodeId", "rtc"}}), (json{{PEER, 0}}));
    EXPECT_EQ(harness.ok("webrtc_buffer_ms", json{{"nodeId", "rtc"}}), json(0));

    EXPECT_EQ(harness.ok("webrtc_disconnect_peer", json{{"nodeId", "rtc"}, {"peerId", "x"}}), json());
    EXPECT_EQ(harness.ok("webrtc_disconnect_peer", json{{"nodeId", "rtc"}, {"peerId", PEER}}), json());
    EXPECT_EQ(harness.ok("webrtc_peer_stats", json{{"nodeId", "rtc"}}), json::object());

    add_peer("rtc");
    EXPECT_EQ(harness.ok("webrtc_leave_room", json{{"nodeId", "rtc"}}), json()) << "no ctrl channel: no bye to wait for";
    EXPECT_TRUE(test::peer_entries(*runtime.sessions.find("rtc")).value().empty());
}

// A node that was a dashboard input (one channel, pcm-i16) joins a room as a collaborator again, with the codec it
// was given before.
TEST_F(WebRtcCommands, JoiningARoomTurnsDashboardInputOff) {
    auto socket = std::make_shared<test::ScriptedSocket>(harness.executor.tasks());
    runtime.factory = std::make_shared<test::FakePeerConnectionFactory>(
        std::make_shared<test::FakeRtcNetwork>(harness.executor.tasks()));
    runtime.signaling = {"wss://signal.test", std::make_shared<test::ScriptedConnector>(socket)};
    const json identity{{"nodeId", "rtc"}, {"name", "Stage"}, {"channels", 2}, {"codec", "pcm-f32"},
                        {"profile", "collaborator"}, {"opusBitrate", 96000}, {"opusApplication", "voip"}};
    harness.ok("webrtc_set_identity", identity);
    auto dashboard = identity;
    dashboard["profile"] = "dashboard-input";
    harness.ok("webrtc_set_identity", dashboard);
    ASSERT_EQ(runtime.sessions.find("rtc")->identity->snapshot().profile, WebRtcProfile::DashboardInput);

    EXPECT_EQ(harness.ok("webrtc_join_room", json{{"nodeId", "rtc"}, {"roomCode", "ROOM01"}, {"opusBitrate", 96000},
                                                  {"opusApplication", "voip"}, {"passwordHash", ""}}),
              json());
    const auto id = runtime.sessions.find("rtc")->identity->snapshot();
    EXPECT_EQ(id.profile, WebRtcProfile::Collaborator);
    EXPECT_EQ(id.codec, NetCodec::PcmF32) << "the collaborator's own codec is back";
    EXPECT_EQ(harness.ok("webrtc_leave_room", json{{"nodeId", "rtc"}}), json());
    socket->end();
}

// A guest's join task waits on a socket that never says a word until it is aborted.
TEST_F(WebRtcCommands, ARoomTaskKeepsTheWebRtcSideItWorksInUntilItHasEnded) {
    auto connector = std::make_shared<test::ScriptedConnector>(std::make_shared<test::ScriptedSocket>(harness.executor.tasks()));
    runtime.factory = std::make_shared<test::FakePeerConnectionFactory>(
        std::make_shared<test::FakeRtcNetwork>(harness.executor.tasks()));
    runtime.signaling = {"wss://service.test", connector};
    EXPECT_EQ(harness.ok("webrtc_join_room", json{{"nodeId", "w"}, {"roomCode", "ABC123"}, {"opusBitrate", 96000},
                                                  {"opusApplication", "audio"}, {"passwordHash", ""}}),
              json(nullptr));
    ASSERT_TRUE(test::eventually([&] { return connector->connects.load() >= 1; })) << "the room task never connected";
    auto task = runtime.sessions.find("w")->room.take_task();
    ASSERT_TRUE(task);

    // The application lets go of its WebRTC side (its leave at exit gave up waiting) while the room task runs on.
    const std::weak_ptr<rtc::WebRtcRuntime> watched = owned;
    harness.env.webrtc.reset();
    owned.reset();
    EXPECT_FALSE(watched.expired()) << "the running room task would work in a WebRTC side that is gone";
    task->abort_detached();
    EXPECT_TRUE(test::eventually([&] { return task->finished() && watched.expired(); }))
        << "the ended task kept it";
}

}  // namespace
}  // namespace tessel
