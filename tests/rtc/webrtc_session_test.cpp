// A WebRTC node's session on the in-memory stack: identity, profile and codec rules, peers entered, renamed,
// muted, removed and listed, the figures that never wait, leaving a room with byes, the "ctrl" channel's messages
// and departures, and connection states that must not touch a newer peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "async/executor.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/media/receive_audio_frames.h"
#include "rtc/run_task.h"
#include "rtc/session/audio_channel.h"
#include "rtc/session/ctrl_channel.h"
#include "rtc/session/handshake.h"
#include "rtc/session/peer_context.h"
#include "rtc/session/session_registry.h"
#include "rtc/session/session_state_json.h"
#include "rtc/session_peers.h"
#include "streams/stream_source.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/recording_emitter.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using test::eventually;
using test::run_task;

const std::string ID_A = "a0000000000000000000000a";
const std::string ID_B = "b0000000000000000000000b";

class WebRtcSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<WebRtcSession> session(const std::string& node = "n1") {
        return sessions_.get_or_create_session(node, 64000, OpusApplication::Audio);
    }

    // A peer entered under `key`, over a fresh (unconnected) fake connection.
    std::shared_ptr<WebRtcPeer> add_peer(WebRtcSession& s, const std::string& key) {
        auto peer = std::make_shared<WebRtcPeer>(key, network_->make_peer({}));
        auto entered = run_task(executor_.tasks(), s.peers.insert(peer));
        EXPECT_TRUE(entered && *entered);
        return peer;
    }

    PeerContext context(const std::shared_ptr<WebRtcSession>& s, const std::shared_ptr<WebRtcPeer>& peer) {
        return PeerContext(s, *peer, AppHandle(emitter_), clock_);
    }

    ordered_json state(WebRtcSession* s) { return to_json(s ? *run_task(executor_.tasks(), s->state()) : SessionState{}); }

    // Two fake peers with "audio" and "ctrl" open on both sides; the local ones are `ours`, the remote `theirs`.
    struct Pair {
        std::shared_ptr<test::FakePeerConnection> local, remote;
        std::shared_ptr<test::FakeDataChannel> ctrl, remote_ctrl;
    };
    Pair connected_pair() {
        Pair pair;
        pair.local = network_->make_peer({});
        pair.remote = network_->make_peer({});
        auto handshake = [&]() -> asio::awaitable<bool> {
            for (const char* label : {"audio", "ctrl"}) {
                auto made = co_await pair.local->create_data_channel(label, DataChannelInit{true, 0, false});
                if (!made) co_return false;
            }
            auto offer = co_await pair.local->create_offer();
            if (!offer || !co_await pair.local->set_local_description(*offer)) co_return false;
            auto text = co_await pair.local->local_description();
            auto parsed = parse_session_description(SdpType::Offer, text->sdp);
            if (!parsed || !co_await pair.remote->set_remote_description(*parsed)) co_return false;
            auto answer = co_await pair.remote->create_answer();
            if (!answer || !co_await pair.remote->set_local_description(*answer)) co_return false;
            co_return static_cast<bool>(co_await pair.local->set_remote_description(*answer));
        };
        auto done = run_task(executor_.tasks(), handshake());
        EXPECT_TRUE(done && *done);
        for (const auto& channel : pair.local->channels())
            if (channel->label() == "ctrl") pair.ctrl = channel;
        EXPECT_TRUE(eventually([&] { return pair.ctrl && pair.ctrl->twin(); }));
        pair.remote_ctrl = pair.ctrl->twin();
        EXPECT_TRUE(eventually([&] { return pair.ctrl->ready_state() == DataChannelState::Open; }));
        return pair;
    }

    // Peer ID_A of `s` on the pair's local side, entered with its "ctrl" channel at work; null if it was not entered.
    std::shared_ptr<WebRtcPeer> ctrl_peer(const std::shared_ptr<WebRtcSession>& s, const Pair& pair) {
        auto peer = std::make_shared<WebRtcPeer>(ID_A, pair.local);
        peer->set_ctrl_channel(pair.ctrl);
        auto entered = run_task(executor_.tasks(), s->peers.insert(peer));
        if (!entered || !*entered) return nullptr;
        PeerCtrlChannel::install(pair.ctrl, context(s, peer));
        return peer;
    }

    // However a test ends, the pair's local connection closes: its peer leaves (its "ctrl" closes), the announcer
    // and a send pump with no peer left end at their next tick, and nothing is left waiting on the test's clock.
    struct Leave {
        std::function<void()> leave;
        ~Leave() { leave(); }
    };
    Leave leaving(const Pair& pair) {
        return Leave{[this, &pair] {
            (void)run_task(executor_.tasks(), pair.local->close());
            EXPECT_TRUE(eventually([&] {
                clock_->advance(std::chrono::seconds(1));
                return clock_->sleepers() == 0;
            }));
        }};
    }

    static std::vector<std::string> texts(const std::vector<DataChannelMessage>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.emplace_back(m.data.begin(), m.data.end());
        return out;
    }

    async::Executor executor_{2};
    std::shared_ptr<test::FakeRtcNetwork> network_ = std::make_shared<test::FakeRtcNetwork>(executor_.tasks());
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<test::RecordingEmitter> emitter_ = std::make_shared<test::RecordingEmitter>();
    WebRtcSessions sessions_;
};

TEST_F(WebRtcSessionTest, IdentityProfileAndCodecFollowTheirRules) {
    auto s = session();
    EXPECT_EQ(sessions_.get_or_create_session("n1", 128000, OpusApplication::LowDelay), s)
        << "an existing session is returned unchanged";
    EXPECT_EQ(s->opus_bitrate, 64000u);
    EXPECT_EQ(sessions_.find("n2"), nullptr);

    constexpr auto F32 = NetCodec::PcmF32, I16 = NetCodec::PcmI16, OPUS = NetCodec::Opus;
    constexpr auto COLLABORATOR = WebRtcProfile::Collaborator, DASHBOARD = WebRtcProfile::DashboardInput;
    const struct {
        std::uint32_t channels;
        NetCodec codec;
        WebRtcProfile profile;
        std::uint32_t announced;
        NetCodec effective;
    } steps[] = {
        {0, OPUS, COLLABORATOR, 1, OPUS}, {2, F32, COLLABORATOR, 2, F32}, {1000, OPUS, COLLABORATOR, 255, OPUS},
        {6, F32, DASHBOARD, 1, I16},      {6, OPUS, COLLABORATOR, 6, OPUS}, {3, I16, COLLABORATOR, 3, I16},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.channels) + " " + std::string(webrtc_profile_name(step.profile)));
        s->identity->set("Studio", step.channels, step.codec, step.profile);
        const auto id = s->identity->snapshot();
        EXPECT_EQ(id.channels, step.announced);
        EXPECT_EQ(id.codec, step.effective);
        EXPECT_EQ(id.profile, step.profile);
        EXPECT_EQ(id.name, "Studio");
    }
    // Dashboard input forgets a codec given while it is on; switching it off restores the last chosen one.
    s->identity->set_profile(DASHBOARD);
    s->identity->set_codec(F32);
    EXPECT_EQ(s->identity->codec(), I16);
    s->identity->set_profile(COLLABORATOR);
    EXPECT_EQ(s->identity->codec(), I16) << "pcm-i16 was the codec chosen last with the profile off";
}

TEST_F(WebRtcSessionTest, PlanningReadsAndFeedsTheOneSessionOfTheNode) {
    // The receive role of a node nobody set up makes its session with the role's Opus settings.
    InputSource::WebRtc receive{"fresh", 32000, OpusApplication::Voip};
    const auto streams = sessions_.receive_role_streams(receive);
    auto made = sessions_.find("fresh");
    ASSERT_TRUE(made);
    EXPECT_EQ(streams, made->streams);
    EXPECT_EQ(made->opus_bitrate, 32000u);
    EXPECT_EQ(made->opus_application, OpusApplication::Voip);

    // A session the commands made keeps its settings; both roles reach that one, not a second.
    auto s = session("n1");
    receive = {"n1", 128000, OpusApplication::LowDelay};
    EXPECT_EQ(sessions_.receive_role_streams(receive), s->streams);
    OutputSink::WebRtc send;
    send.node_id = "n1";
    send.opus_bitrate = 128000;
    send.codec = NetCodec::PcmF32;
    sessions_.attach_send_role(send, {}, 44100);
    EXPECT_EQ(sessions_.find("n1"), s);
    EXPECT_EQ(s->opus_bitrate, 64000u);
    EXPECT_EQ(s->opus_application, OpusApplication::Audio);
    EXPECT_EQ(s->identity->codec(), NetCodec::PcmF32);
    EXPECT_EQ(s->send_rings.rate(), 44100u);
    EXPECT_EQ(sessions_.all().size(), 2u);
}

TEST_F(WebRtcSessionTest, PeerIdsAreCheckedAndNeverTakenFromAnotherPeer) {
    for (int i = 0; i < 2000; ++i) {
        auto id = new_peer_id();
        ASSERT_TRUE(id);
        ASSERT_TRUE(is_valid_peer_id(*id)) << *id;
    }
    const struct {
        std::string id;
        bool valid;
    } ids[] = {{ID_A, true},          {"0" + ID_A.substr(1), false}, {ID_A.substr(1), false}, {ID_A + "x", false},
               {"A" + ID_A.substr(1), false}, {"a00000000000000000000:0a", false}, {"", false}};
    for (const auto& c : ids) EXPECT_EQ(is_valid_peer_id(c.id), c.valid) << c.id;

    auto s = session();
    auto a = add_peer(*s, ID_A);
    auto b = add_peer(*s, ID_B);
    auto again = std::make_shared<WebRtcPeer>(ID_A, network_->make_peer({}));
    auto refused = *run_task(executor_.tasks(), s->peers.insert(again));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid graph: peer " + ID_A + " is already connected");

    const struct {
        std::string id;
        std::string error;
    } renames[] = {
        {"not-an-id", "audio stream error: invalid peer id from the remote side"},
        {ID_A, "invalid graph: peer " + ID_A + " is already connected"},
        {"c0000000000000000000000c", ""},
    };
    for (const auto& r : renames) {
        SCOPED_TRACE(r.id);
        auto assigned = *run_task(executor_.tasks(), s->peers.rename(b, r.id));
        EXPECT_EQ(assigned ? "" : assigned.error().display(), r.error);
    }
    EXPECT_EQ(b->cells->current_id(), "c0000000000000000000000c");
    EXPECT_EQ(a->cells->current_id(), ID_A) << "the refused renames left the other peer alone";
}

TEST_F(WebRtcSessionTest, StateListsPeersByTheirCurrentIdWithClampedChannels) {
    EXPECT_EQ(state(nullptr).dump(), R"({"phase":"idle","roomCode":null,"peers":[],"reconnecting":false})");
    auto s = session();
    auto a = add_peer(*s, ID_A);
    auto b = add_peer(*s, ID_B);
    a->cells->channels = 2;
    a->cells->set_name("Desk");
    b->cells->channels = 256;  // held to 255 where it is listed, never wrapped to 0
    b->cells->set_id("c0000000000000000000000c");
    b->cells->muted = true;
    const auto listed = state(s.get());
    EXPECT_EQ(listed["peers"][0].dump(), R"({"peerId":")" + ID_A + R"(","muted":false,"name":"Desk","channels":[0,1]})");
    EXPECT_EQ(listed["peers"][1]["peerId"], "c0000000000000000000000c");
    EXPECT_EQ(listed["peers"][1]["muted"], true);
    EXPECT_EQ(listed["peers"][1]["channels"].size(), 255u);
}

// The room's phase and code as the page reads them; only a hosted room says it is reconnecting, and a new room is
// not reconnecting whatever the last one was.
TEST_F(WebRtcSessionTest, StateNamesTheRoomPhaseAndReconnectsOnlyWhileHosting) {
    auto s = session();
    const struct {
        RoomPhase phase;
        std::optional<std::string> code;
        bool reconnecting;
        std::string expected;
    } rooms[] = {
        {RoomPhase::Hosting, "ABC123", false, R"({"phase":"hosting","roomCode":"ABC123","peers":[],"reconnecting":false})"},
        {RoomPhase::Hosting, "ABC123", true, R"({"phase":"hosting","roomCode":"ABC123","peers":[],"reconnecting":true})"},
        {RoomPhase::Joining, std::nullopt, true, R"({"phase":"joining","roomCode":null,"peers":[],"reconnecting":false})"},
    };
    for (const auto& room : rooms) {
        SCOPED_TRACE(room.expected);
        s->room.set_reconnecting(true);
        s->room.begin(room.phase, room.code);
        EXPECT_EQ(state(s.get())["reconnecting"], false) << "a room begins connected";
        s->room.set_reconnecting(room.reconnecting);
        EXPECT_EQ(state(s.get()).dump(), room.expected);
    }
    s->room.end();
    EXPECT_EQ(state(s.get()).dump(), R"({"phase":"idle","roomCode":null,"peers":[],"reconnecting":false})");
}

TEST_F(WebRtcSessionTest, MuteAndFiguresNeverWaitAndNeverClaimWhatDidNotHappen) {
    auto s = session();
    auto a = add_peer(*s, ID_A);
    a->cells->set_id("c0000000000000000000000c");
    a->cells->ping_ms = 17;
    a->cells->packets = 90;
    a->cells->lost = 3;

    // By key and by current id alike.
    ASSERT_TRUE(s->set_peer_muted(ID_A, true));
    EXPECT_TRUE(a->cells->muted);
    ASSERT_TRUE(s->set_peer_muted("c0000000000000000000000c", false));
    EXPECT_FALSE(a->cells->muted);
    EXPECT_EQ(s->set_peer_muted(ID_B, true).error().display(), "invalid graph: no peer " + ID_B + " in session");
    EXPECT_EQ(peer_pings_json(s->peer_figures()).dump(), R"({"c0000000000000000000000c":17})");
    EXPECT_EQ(peer_stats_json(s->peer_figures()).dump(),
              R"({"c0000000000000000000000c":{"pingMs":17,"packets":90,"lost":3,"clamped":0}})");

    auto busy = s->peers.try_hold();  // another task holds the peer list
    ASSERT_TRUE(busy);
    EXPECT_EQ(s->set_peer_muted(ID_A, true).error().display(), "audio stream error: peer list is busy, try again");
    EXPECT_FALSE(a->cells->muted);
    EXPECT_EQ(peer_pings_json(s->peer_figures()).dump(), "{}");
    EXPECT_EQ(peer_stats_json(s->peer_figures()).dump(), "{}");
}

TEST_F(WebRtcSessionTest, RemovingAPeerFindsItByKeyOrIdAndTakesItsStreams) {
    auto s = session();
    auto a = add_peer(*s, ID_A);
    auto b = add_peer(*s, ID_B);
    b->cells->set_id("c0000000000000000000000c");
    std::vector<std::uint8_t> frame{1, 0, 0, 5, 0, 0, 0, 0};  // pcm-i16, stream 0, sequence 5, two samples
    ASSERT_TRUE(run_task(executor_.tasks(), PeerAudioReceiver(s, b).receive(frame)));
    ASSERT_EQ(b->stream_count(), 1u);
    EXPECT_EQ(b->find_stream(0)->key(), "c0000000000000000000000c:0");

    auto gone = *run_task(executor_.tasks(), s->remove_peer("c0000000000000000000000c"));
    EXPECT_EQ(gone, b);
    EXPECT_EQ(b->stream_count(), 0u);
    EXPECT_EQ(*run_task(executor_.tasks(), s->remove_peer("c0000000000000000000000c")), nullptr);
    EXPECT_EQ(*run_task(executor_.tasks(), s->remove_peer(ID_A)), a);
    EXPECT_TRUE(test::peer_entries(*s).value().empty());
}

TEST_F(WebRtcSessionTest, LeavingSaysByeToEveryPeerThenClosesAll) {
    auto s = session();
    s->room.begin(RoomPhase::Hosting, "ABC123");
    auto pair = connected_pair();
    auto peer = std::make_shared<WebRtcPeer>(ID_A, pair.local);
    peer->set_ctrl_channel(pair.ctrl);
    ASSERT_TRUE(*run_task(executor_.tasks(), s->peers.insert(peer)));
    peer.reset();

    std::atomic<bool> left{false};
    asio::co_spawn(executor_.tasks(), s->leave(*clock_), [&](std::exception_ptr) { left = true; });
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << "the first 100 ms after the byes";
    EXPECT_EQ(texts(pair.ctrl->sent()), std::vector<std::string>{"B"});
    EXPECT_EQ(pair.ctrl->ready_state(), DataChannelState::Open);
    clock_->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << "the second 100 ms after the close";
    EXPECT_NE(pair.ctrl->ready_state(), DataChannelState::Open);
    EXPECT_FALSE(left);
    clock_->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(eventually([&] { return left.load(); }));
    EXPECT_EQ(pair.local->connection_state(), PeerConnectionState::Closed);
    EXPECT_EQ(state(s.get()).dump(), R"({"phase":"idle","roomCode":null,"peers":[],"reconnecting":false})");

    // Without peers (or with byes that all fail) there is nothing to wait for.
    EXPECT_TRUE(run_task(executor_.tasks(), s->leave(*clock_)));
}

// A pipeline that runs before the room is created or joined: leaving a room (which both do first) ends the room's
// streams but not the pipeline's source, which gets lanes for the peers of the next room.
TEST_F(WebRtcSessionTest, LeavingEndsTheStreamsButKeepsTheRunningPipelinesSource) {
    auto s = session();
    auto source = s->streams->attach_stream_source(48000, false);
    std::vector<std::uint8_t> frame{1, 0, 0, 5, 0, 0, 0, 0};  // pcm-i16, stream 0, sequence 5, two samples
    auto first = add_peer(*s, ID_A);
    ASSERT_TRUE(run_task(executor_.tasks(), PeerAudioReceiver(s, first).receive(frame)));
    ASSERT_TRUE(source.lane_level(ID_A + ":0").has_value());

    for (const std::string& next : {ID_B, ID_A}) {
        SCOPED_TRACE(next);
        ASSERT_TRUE(run_task(executor_.tasks(), s->leave(*clock_)));
        EXPECT_FALSE(source.lane_level(ID_A + ":0").has_value()) << "the room's stream stayed";
        auto peer = add_peer(*s, next);
        ASSERT_TRUE(run_task(executor_.tasks(), PeerAudioReceiver(s, peer).receive(frame)));
        EXPECT_TRUE(source.lane_level(next + ":0").has_value()) << "no lane for the next room's peer";
    }
}

TEST_F(WebRtcSessionTest, CtrlMessagesAnswerPingsReportNamesAndDepartOnBye) {
    auto s = session();
    auto pair = connected_pair();
    auto peer = ctrl_peer(s, pair);
    ASSERT_TRUE(peer);

    // The announcer's first tick is at once: identity, then a ping.
    ASSERT_TRUE(eventually([&] { return pair.ctrl->sent().size() == 2; }));
    const auto first = texts(pair.ctrl->sent());
    EXPECT_EQ(first[0], R"(M{"c":1,"format":"opus","n":"","profile":"collaborator","sampleRate":48000,"version":1})");
    EXPECT_EQ(first[1].substr(0, 1), "P");

    auto send = [&](std::string text) {
        ASSERT_TRUE(run_task(executor_.tasks(), [&]() -> asio::awaitable<void> {
            (void)co_await pair.remote_ctrl->send_text(text);
        }()));
    };
    send("P12345");
    ASSERT_TRUE(eventually([&] { return texts(pair.ctrl->sent()).back() == "Q12345"; }));
    send("Q" + first[1].substr(1));
    send(R"(M{"n":"Studio\u202e","c":4294967298})");
    ASSERT_TRUE(emitter_->wait_for("audio://webrtc_meta", 1, std::chrono::seconds(5)));
    send(R"(M{"n":"Studio","c":300})");  // the same name and count once bounded: no second event
    send("Bye");                            // not a bye
    s->identity->set("Desk", 2, NetCodec::PcmF32, WebRtcProfile::Collaborator);
    clock_->advance(CTRL_ANNOUNCE_INTERVAL);
    ASSERT_TRUE(eventually([&] { return pair.ctrl->sent().size() == 5; }));
    EXPECT_EQ(texts(pair.ctrl->sent())[3],
              R"(M{"c":2,"format":"pcm-f32","n":"Desk","profile":"collaborator","sampleRate":48000,"version":1})");
    const auto meta = emitter_->named("audio://webrtc_meta");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].text, R"({"nodeId":"n1","peerId":")" + ID_A + R"(","name":"Studio","channels":255})");
    EXPECT_EQ(peer->cells->current_name(), "Studio");
    EXPECT_LT(peer->cells->ping_ms.load(), 10000u);

    send("B");
    ASSERT_TRUE(emitter_->wait_for("audio://webrtc_disconnected", 1, std::chrono::seconds(5)));
    EXPECT_TRUE(test::peer_entries(*s).value().empty());
    EXPECT_EQ(emitter_->named("audio://webrtc_disconnected")[0].text,
              R"({"nodeId":"n1","peerId":")" + ID_A + R"("})");
    // The departed peer's connection was closed, so the announcer's next ping fails and it ends.
    EXPECT_EQ(pair.local->connection_state(), PeerConnectionState::Closed);
    clock_->advance(CTRL_ANNOUNCE_INTERVAL);
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
}

// A peer whose process was killed, whose machine sleeps or whose network went says nothing more, while its connection
// may go on claiming to be up: once its open "ctrl" channel has been silent for the limit at one of the announcer's
// ticks, it departs as after a bye. Anything it sends keeps it, and a tick of ours that came late (this process
// stalled, the clock jumped) is no evidence against it.
TEST_F(WebRtcSessionTest, APeerSilentOnCtrlForTheLimitDepartsAsAfterABye) {
    const struct {
        const char* what;
        std::vector<bool> speaks;  // per tick of the announcer: whether the peer sends something before it
        std::size_t departs_at;    // the tick after which it has gone; 0: it stays
    } cases[] = {
        {"silent from the start", {false, false, false, false}, 3},
        {"silent after a ping", {false, true, false, false, false, false}, 4},
        {"a ping every other tick", {false, true, false, true, false, true, false, true, false, true}, 0},
        {"a ping every tick", {true, true, true, true, true, true, true, true}, 0},
    };
    static_assert(CTRL_SILENCE_LIMIT > 2 * CTRL_ANNOUNCE_INTERVAL && CTRL_SILENCE_LIMIT <= 3 * CTRL_ANNOUNCE_INTERVAL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string node = std::string("n-") + c.what;
        const auto departures = [&] {
            std::size_t n = 0;
            for (const auto& event : emitter_->named("audio://webrtc_disconnected"))
                n += event.text.find(node) != std::string::npos ? 1 : 0;
            return n;
        };
        auto s = session(node);
        auto pair = connected_pair();
        auto peer = ctrl_peer(s, pair);
        ASSERT_TRUE(peer);
        const auto leave = leaving(pair);
        ASSERT_TRUE(eventually([&] { return pair.ctrl->sent().size() == 2 && clock_->sleepers() == 1; }));
        std::size_t gone_at = 0;
        for (std::size_t tick = 1; tick <= c.speaks.size() && gone_at == 0; ++tick) {
            if (c.speaks[tick - 1]) {
                const std::string mark = std::to_string(tick);
                ASSERT_TRUE(run_task(executor_.tasks(), [&]() -> asio::awaitable<void> {
                    (void)co_await pair.remote_ctrl->send_text("P" + mark);
                }()));
                ASSERT_TRUE(eventually([&] {
                    const auto sent = texts(pair.ctrl->sent());
                    return std::find(sent.begin(), sent.end(), "Q" + mark) != sent.end();
                }));
            }
            clock_->advance(CTRL_ANNOUNCE_INTERVAL);
            // The announcer sleeps again after its tick, or has ended with the peer.
            ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1 || departures() > 0; }));
            if (departures() > 0) gone_at = tick;
        }
        EXPECT_EQ(gone_at, c.departs_at);
        if (c.departs_at == 0) {
            EXPECT_EQ(test::peer_entries(*s).value().size(), 1u);
            continue;
        }
        EXPECT_EQ(departures(), 1u);
        EXPECT_TRUE(test::peer_entries(*s).value().empty());
        EXPECT_EQ(emitter_->named("audio://webrtc_disconnected").back().text,
                  R"({"nodeId":")" + node + R"(","peerId":")" + ID_A + R"("})");
        EXPECT_TRUE(eventually([&] { return pair.local->connection_state() == PeerConnectionState::Closed; }));
        EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; })) << "the announcer ended with the peer";
    }
}

TEST_F(WebRtcSessionTest, ALateTickJudgesNoSilence) {
    auto s = session();
    auto pair = connected_pair();
    auto peer = ctrl_peer(s, pair);
    ASSERT_TRUE(peer);
    const auto leave = leaving(pair);
    ASSERT_TRUE(eventually([&] { return pair.ctrl->sent().size() == 2 && clock_->sleepers() == 1; }));
    // This process stood still for 30 s: the missed ticks fire at once and none of them takes the peer for gone.
    clock_->advance(std::chrono::seconds(30));
    ASSERT_TRUE(eventually([&] { return pair.ctrl->sent().size() == 2 * 16 && clock_->sleepers() == 1; }));
    EXPECT_EQ(test::peer_entries(*s).value().size(), 1u);
    // From then on its silence counts again.
    for (std::size_t tick = 1; tick <= 2; ++tick) {
        clock_->advance(CTRL_ANNOUNCE_INTERVAL);
        ASSERT_TRUE(eventually([&] { return pair.ctrl->sent().size() == 2 * (16 + tick) && clock_->sleepers() == 1; }));
    }
    EXPECT_EQ(test::peer_entries(*s).value().size(), 1u);
    clock_->advance(CTRL_ANNOUNCE_INTERVAL);
    ASSERT_TRUE(emitter_->wait_for("audio://webrtc_disconnected", 1, std::chrono::seconds(5)));
    EXPECT_TRUE(test::peer_entries(*s).value().empty());
}

// A peer that changes its identity at data-channel speed reaches the page at its 1st, 2nd, 4th, ... change and at
// most once a second besides; a change after a quiet second (as the 2 s announcer makes them) is always told.
TEST_F(WebRtcSessionTest, IdentityFloodsReachThePageAtGrowingIntervals) {
    auto s = session();
    auto pair = connected_pair();
    auto peer = ctrl_peer(s, pair);
    ASSERT_TRUE(peer);
    const auto leave = leaving(pair);
    auto send = [&](std::string text) {
        ASSERT_TRUE(run_task(executor_.tasks(), [&]() -> asio::awaitable<void> {
            (void)co_await pair.remote_ctrl->send_text(text);
        }()));
    };
    // Messages are handled in order: once the pong of a later ping is out, every change before it was handled.
    auto handled = [&](const std::string& mark) {
        send("P" + mark);
        return eventually([&] {
            const auto sent = texts(pair.ctrl->sent());
            return std::find(sent.begin(), sent.end(), "Q" + mark) != sent.end();
        });
    };
    // Fewer than the channel's queue holds, so that none is dropped before it is handled.
    for (int i = 0; i < 300; ++i) send(std::string(R"(M{"n":")") + (i % 2 ? "odd" : "even") + R"(","c":1})");
    ASSERT_TRUE(handled("1"));
    EXPECT_EQ(emitter_->named("audio://webrtc_meta").size(), 9u) << "changes 1, 2, 4, ..., 256";
    EXPECT_EQ(peer->cells->current_name(), "odd") << "the stored identity follows every change";

    clock_->advance(std::chrono::seconds(1));
    send(R"(M{"n":"Studio","c":2})");
    ASSERT_TRUE(handled("2"));
    const auto meta = emitter_->named("audio://webrtc_meta");
    ASSERT_EQ(meta.size(), 10u);
    EXPECT_EQ(meta.back().text, R"({"nodeId":"n1","peerId":")" + ID_A + R"(","name":"Studio","channels":2})");
}

// "ctrl" can open and bring the remote side's identity before "audio" opens (real peers do so now and then), when
// the page does not list the peer yet and takes nothing from the identity: it is told again after the connection.
TEST_F(WebRtcSessionTest, AnIdentityThatCameBeforeTheAudioChannelIsToldAgainOnceThePeerIsConnected) {
    auto s = session();
    auto pair = connected_pair();
    auto peer = ctrl_peer(s, pair);
    ASSERT_TRUE(peer);
    const auto leave = leaving(pair);

    ASSERT_TRUE(run_task(executor_.tasks(), [&]() -> asio::awaitable<void> {
        (void)co_await pair.remote_ctrl->send_text(R"(M{"n":"Studio B","c":2})");
    }()));
    ASSERT_TRUE(emitter_->wait_for("audio://webrtc_meta", 1, std::chrono::seconds(5)));

    std::shared_ptr<DataChannel> audio;
    for (const auto& channel : pair.local->channels())
        if (channel->label() == "audio") audio = channel;
    ASSERT_TRUE(audio);
    peer->set_audio_channel(audio, PeerAudioChannel::install(audio, context(s, peer), executor_.tasks()));
    ASSERT_TRUE(emitter_->wait_for("audio://webrtc_connected", 1, std::chrono::seconds(5)));
    EXPECT_TRUE(emitter_->wait_for("audio://webrtc_meta", 2, std::chrono::seconds(5)));
    std::vector<std::string> order;
    for (const auto& event : emitter_->events())
        if (event.name == "audio://webrtc_meta" || event.name == "audio://webrtc_connected") order.push_back(event.name);
    EXPECT_EQ(order, (std::vector<std::string>{"audio://webrtc_meta", "audio://webrtc_connected", "audio://webrtc_meta"}));
    EXPECT_EQ(emitter_->named("audio://webrtc_meta").back().text,
              R"({"nodeId":"n1","peerId":")" + ID_A + R"(","name":"Studio B","channels":2})");
}

TEST_F(WebRtcSessionTest, AFailedConnectionLeavesButNeverTakesANewerPeerWithIt) {
    auto s = session();
    auto old_peer = add_peer(*s, ID_A);
    auto old_connection = std::static_pointer_cast<test::FakePeerConnection>(old_peer->connection);
    context(s, old_peer).watch_connection(old_connection);

    // Disconnected is not a departure.
    old_connection->set_state(PeerConnectionState::Disconnected);
    ASSERT_TRUE(run_task(executor_.tasks(), context(s, old_peer).handle_connection_state(
                                                old_connection.get(), PeerConnectionState::Disconnected)));
    EXPECT_EQ(test::peer_entries(*s).value().size(), 1u);

    // The same key now holds a newer connection: the old one's failure leaves it, its streams and the page alone.
    ASSERT_TRUE(*run_task(executor_.tasks(), s->remove_peer(ID_A)));
    auto newer = add_peer(*s, ID_A);
    std::vector<std::uint8_t> frame{1, 0, 0, 5, 0, 0};
    ASSERT_TRUE(run_task(executor_.tasks(), PeerAudioReceiver(s, newer).receive(frame)));
    old_connection->set_state(PeerConnectionState::Failed);
    ASSERT_TRUE(run_task(executor_.tasks(), context(s, old_peer).handle_connection_state(
                                                old_connection.get(), PeerConnectionState::Failed)));
    EXPECT_EQ(test::peer_entries(*s).value().at(ID_A), newer);
    EXPECT_EQ(newer->stream_count(), 1u);
    EXPECT_TRUE(emitter_->named("audio://webrtc_disconnected").empty());

    // The newer connection's own failure removes it, reports it, and closes it.
    auto newer_connection = std::static_pointer_cast<test::FakePeerConnection>(newer->connection);
    context(s, newer).watch_connection(newer_connection);
    newer_connection->set_state(PeerConnectionState::Failed);
    ASSERT_TRUE(emitter_->wait_for("audio://webrtc_disconnected", 1, std::chrono::seconds(5)));
    EXPECT_TRUE(test::peer_entries(*s).value().empty());
    EXPECT_EQ(newer->stream_count(), 0u);
}

}  // namespace
}  // namespace tessel::rtc
