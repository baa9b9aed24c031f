// The manual handshake on the in-memory stack: an offer code made by one node, accepted by a node of another
// run, completed with the answer code, connects the two (both list the peer, channels wired, the pumps start,
// "audio://webrtc_connected" on both sides); the failures of the three steps with their texts, the remote side's
// ids checked, and a pending peer whose gathering never ends taken out again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "async/executor.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/run_task.h"
#include "rtc/session/handshake.h"
#include "rtc/session/handshake_code.h"
#include "rtc/session/manual_handshake.h"
#include "rtc/session/session_registry.h"
#include "rtc/session_peers.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/recording_emitter.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using test::eventually;
using test::run_task;

// One side's run: its own sessions, on the shared fake network.
struct Side {
    Side(async::Executor& executor, const std::shared_ptr<test::FakeRtcNetwork>& network) {
        factory = std::make_shared<test::FakePeerConnectionFactory>(network);
        runtime.factory = factory;
        runtime.executor = executor.tasks();
        runtime.clock = clock;
        runtime.app = AppHandle(emitter);
    }
    std::vector<std::string> peer_keys(const std::string& node) {
        std::vector<std::string> keys;
        auto session = runtime.sessions.find(node);
        if (!session) return keys;
        if (const auto entries = test::peer_entries(*session))
            for (const auto& [key, peer] : *entries) keys.push_back(key);
        return keys;
    }
    std::shared_ptr<WebRtcPeer> peer(const std::string& node, const std::string& key) {
        auto session = runtime.sessions.find(node);
        if (!session) return nullptr;
        const auto held = test::hold_peers(*session);
        return held ? held->find(key) : nullptr;
    }

    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
    std::shared_ptr<test::FakePeerConnectionFactory> factory;
    WebRtcRuntime runtime;
};

std::string error_of(const auto& result) { return result ? std::string("(success)") : result.error().display(); }

class ManualHandshakeTest : public ::testing::Test {
protected:
    Expected<OfferCode, AudioError> offer(Side& side, const std::string& node = "host") {
        return *run_task(executor_.tasks(), create_offer_code(side.runtime, node, 96000, OpusApplication::Audio));
    }
    Expected<AnswerCode, AudioError> accept(Side& side, const std::string& code, const std::string& node = "guest") {
        return *run_task(executor_.tasks(), accept_offer_code(side.runtime, node, code, 64000, OpusApplication::Voip));
    }
    Expected<void, AudioError> complete(Side& side, const std::string& code, const std::string& node = "host") {
        return *run_task(executor_.tasks(), complete_answer_code(side.runtime, node, code));
    }

    // Every session leaves, so that no pump, announcer or sender is left waiting when the run time ends; the
    // clocks move on until the leaves are done (the byes' grace, the pumps' and announcers' next ticks).
    void TearDown() override {
        for (Side* side : {&host_, &guest_}) leave_all(*side);
    }
    void leave_all(Side& side) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(
            executor_.tasks(),
            [](WebRtcRuntime& runtime, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                for (const auto& session : runtime.sessions.all()) co_await session->leave(*runtime.clock);
                *done = true;
            }(side.runtime, done),
            asio::detached);
        EXPECT_TRUE(eventually([&] {
            side.clock->advance(std::chrono::milliseconds(500));
            return done->load() && side.clock->sleepers() == 0;
        }));
    }

    async::Executor executor_{2};
    std::shared_ptr<test::FakeRtcNetwork> network_ = std::make_shared<test::FakeRtcNetwork>(executor_.tasks());
    Side host_{executor_, network_};
    Side guest_{executor_, network_};
};

TEST_F(ManualHandshakeTest, CodesConnectTwoNodes) {
    const auto offered = offer(host_);
    ASSERT_TRUE(offered) << offered.error().display();
    EXPECT_TRUE(is_valid_peer_id(offered->connection_id));
    EXPECT_EQ(host_.peer_keys("host"), std::vector<std::string>{offered->connection_id}) << "pending before the answer";
    const auto offer_text = decode_handshake_code(offered->code);
    ASSERT_TRUE(offer_text);
    EXPECT_TRUE(offer_text->starts_with(offered->connection_id + "\n"));
    EXPECT_NE(offer_text->find("a=candidate:"), std::string::npos) << "the offer carries its gathered candidates";

    const auto answered = accept(guest_, offered->code);
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_TRUE(is_valid_peer_id(answered->guest_peer_id));
    EXPECT_NE(answered->guest_peer_id, offered->connection_id);
    EXPECT_EQ(guest_.peer_keys("guest"), std::vector<std::string>{offered->connection_id});
    EXPECT_EQ(guest_.runtime.sessions.find("guest")->opus_application, OpusApplication::Voip) << "a new session takes the call's settings";
    const auto answer = parse_answer_text(*decode_handshake_code(answered->code));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->connection_id, offered->connection_id);
    EXPECT_EQ(answer->guest_peer_id, answered->guest_peer_id);
    // The answering side always uses the default list: one STUN server.
    ASSERT_EQ(guest_.factory->requests().size(), 1u);
    EXPECT_EQ(guest_.factory->requests()[0], to_stack_ice_servers(default_ice_servers()));

    ASSERT_TRUE(complete(host_, answered->code));
    const auto host_peer = host_.peer("host", offered->connection_id);
    ASSERT_TRUE(host_peer);
    EXPECT_EQ(host_peer->cells->current_id(), answered->guest_peer_id) << "the host names the peer by the guest's id";

    // Both "audio" channels open: each side's pump starts and the front-end hears of the peer by its id there.
    ASSERT_TRUE(host_.emitter->wait_for("audio://webrtc_connected", 1, std::chrono::seconds(5)));
    ASSERT_TRUE(guest_.emitter->wait_for("audio://webrtc_connected", 1, std::chrono::seconds(5)));
    EXPECT_EQ(host_.emitter->named("audio://webrtc_connected")[0].payload["peerId"], answered->guest_peer_id);
    EXPECT_EQ(guest_.emitter->named("audio://webrtc_connected")[0].payload["peerId"], offered->connection_id);
    EXPECT_TRUE(host_.runtime.sessions.find("host")->send_pump.running());
    EXPECT_TRUE(guest_.runtime.sessions.find("guest")->send_pump.running());
    const auto guest_peer = guest_.peer("guest", offered->connection_id);
    ASSERT_TRUE(guest_peer);
    ASSERT_TRUE(eventually([&] {
        return guest_peer->audio_channel() && guest_peer->ctrl_channel() && guest_peer->open_frame_queue();
    })) << "the answering side wires both announced channels into its entry";

    // A second answer for the connected peer, repeated or naming another guest id, is refused before the peer's
    // id is touched: the page's cables and later events keep naming it as before.
    const std::string other_id = "o0000000000000000000000o";
    const std::string refused = "audio stream error: peer " + offered->connection_id + " already has a remote description";
    for (const auto& code : {answered->code,
                             *encode_handshake_code(format_answer_text(offered->connection_id, other_id, answer->sdp))}) {
        EXPECT_EQ(error_of(complete(host_, code)), refused);
        EXPECT_EQ(host_peer->cells->current_id(), answered->guest_peer_id);
    }
    // Accepting the same offer again would shadow the connected peer: refused.
    EXPECT_EQ(error_of(accept(guest_, offered->code)),
              "invalid graph: peer " + offered->connection_id + " is already connected");
    EXPECT_EQ(guest_.peer_keys("guest").size(), 1u);
}

TEST_F(ManualHandshakeTest, FailuresAnswerTheirTexts) {
    const auto offered = offer(host_);
    ASSERT_TRUE(offered);
    const std::string id = offered->connection_id;
    const std::string guest_id = "g0000000000000000000000g";
    const auto code = [](const std::string& text) { return *encode_handshake_code(text); };
    const struct {
        const char* what;
        std::string node;
        std::string code;
        std::string error;  // a prefix
    } cases[] = {
        {"no session", "nobody", code(id + "\n" + guest_id + "\nv=0"), "invalid graph: no WebRTC session for nobody"},
        {"unknown connection", "host", code("zzzzzzzzzzzzzzzzzzzzzzzz\n" + guest_id + "\nv=0"),
         "invalid graph: no peer zzzzzzzzzzzzzzzzzzzzzzzz in session"},
        {"one line feed", "host", code(id + "\n" + guest_id), "audio stream error: malformed answer: missing sdp"},
        {"guest id of another form", "host", code(id + "\nGuest\nv=0"),
         "audio stream error: invalid peer id from the remote side"},
        {"not SDP", "host", code(id + "\n" + guest_id + "\nhello"), "audio stream error: parse answer SDP: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = error_of(complete(host_, c.code, c.node));
        EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
    // A bad SDP after a good id keeps the guest id; the pending offer stays for a later, good code.
    EXPECT_EQ(host_.peer("host", id)->cells->current_id(), guest_id);
    EXPECT_EQ(host_.peer_keys("host").size(), 1u);

    // The accepting side: malformed codes, and a connection id the program would never make.
    EXPECT_EQ(error_of(accept(guest_, code("no line feed"))), "audio stream error: malformed offer code");
    EXPECT_EQ(error_of(accept(guest_, code("Peer!\nv=0"))), "audio stream error: invalid peer id from the remote side");
    EXPECT_TRUE(error_of(accept(guest_, "***")).starts_with("audio stream error: sdp decode base64: "));
    EXPECT_TRUE(error_of(accept(guest_, code(id + "\nnot sdp"))).starts_with("audio stream error: parse offer SDP: "));
    EXPECT_TRUE(guest_.peer_keys("guest").empty()) << "a peer that could not take the offer is taken out again";
}

// A description without the data-channel section would make a peer whose channels never open, which nothing would
// ever take out: it is refused before the stack is asked for a connection, on either side.
TEST_F(ManualHandshakeTest, DescriptionsWithoutTheDataChannelSectionMakeNoPeer) {
    const std::string audio_only =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
        "a=mid:0\r\na=rtpmap:111 opus/48000/2\r\na=x-fake-peer:99\r\n";
    const auto code = [](const std::string& text) { return *encode_handshake_code(text); };
    EXPECT_EQ(error_of(accept(guest_, code("c0000000000000000000000c\n" + audio_only))),
              "audio stream error: parse offer SDP: missing data-channel media line m=application");
    EXPECT_TRUE(guest_.peer_keys("guest").empty());
    EXPECT_TRUE(guest_.factory->requests().empty()) << "refused before the stack is asked";

    const auto offered = offer(host_);
    ASSERT_TRUE(offered);
    EXPECT_EQ(error_of(complete(host_, code(offered->connection_id + "\ng0000000000000000000000g\n" + audio_only))),
              "audio stream error: parse answer SDP: missing data-channel media line m=application");
    EXPECT_FALSE(host_.peer("host", offered->connection_id)->remote_described()) << "a good answer may still come";
}

// While the stack applies a guest's answer the session's peer map is free: the other peers' frames, the pump and
// the page's commands go on, and a second answer for the same peer is refused meanwhile.
TEST_F(ManualHandshakeTest, AnAnswerBeingAppliedHoldsNoLockAndTakesNoSecond) {
    const auto offered = offer(host_);
    ASSERT_TRUE(offered);
    const auto answered = accept(guest_, offered->code);
    ASSERT_TRUE(answered);
    auto pending = std::static_pointer_cast<test::FakePeerConnection>(host_.peer("host", offered->connection_id)->connection);
    pending->hold_next_remote_description();
    auto result = std::make_shared<std::promise<Expected<void, AudioError>>>();
    asio::co_spawn(executor_.tasks(),
                   [](Side& host, std::string code, auto result) -> asio::awaitable<void> {
                       result->set_value(co_await complete_answer_code(host.runtime, "host", code));
                   }(host_, answered->code, result),
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return pending->held_remote_descriptions() == 1; }));

    auto session = host_.runtime.sessions.find("host");
    EXPECT_TRUE(session->peers.try_hold().has_value()) << "the peer map is held across the stack's work";
    EXPECT_EQ(error_of(complete(host_, answered->code)),
              "audio stream error: peer " + offered->connection_id + " already has a remote description");

    pending->release_remote_description();
    auto completed = result->get_future();
    ASSERT_EQ(completed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto applied = completed.get();
    EXPECT_TRUE(applied) << error_of(applied);
    EXPECT_EQ(host_.peer("host", offered->connection_id)->cells->current_id(), answered->guest_peer_id);
    ASSERT_TRUE(host_.emitter->wait_for("audio://webrtc_connected", 1, std::chrono::seconds(5)));
}

TEST_F(ManualHandshakeTest, NoStackAndRefusedConnectionsLeaveNothing) {
    WebRtcRuntime bare;
    bare.executor = executor_.tasks();
    bare.clock = host_.clock;
    const auto made = run_task(executor_.tasks(), create_offer_code(bare, "n", 96000, OpusApplication::Audio));
    EXPECT_EQ(error_of(*made), "audio stream error: new peer connection: no WebRTC stack in this run");

    host_.factory->fail_next_create("no ports");
    EXPECT_EQ(error_of(offer(host_)), "audio stream error: new peer connection: no ports");
    EXPECT_TRUE(host_.peer_keys("host").empty());
}

TEST_F(ManualHandshakeTest, APeerIsRefusedWhileTooFewDescriptorsAreFree) {
    constexpr std::uint64_t NEEDED = PEER_CONNECTION_DESCRIPTORS + DESCRIPTOR_RESERVE;
    std::uint64_t free = NEEDED - 1;
    host_.runtime.free_descriptors = [&free] { return std::optional<std::uint64_t>(free); };
    EXPECT_EQ(error_of(offer(host_)), "audio stream error: new peer connection: too few free file descriptors for "
                                      "another peer (" + std::to_string(NEEDED - 1) + " free, " +
                                          std::to_string(NEEDED) + " needed)");
    EXPECT_TRUE(host_.peer_keys("host").empty());
    EXPECT_TRUE(host_.factory->requests().empty()) << "refused before the stack is asked";
    free = NEEDED;
    const auto offered = offer(host_);
    ASSERT_TRUE(offered) << offered.error().display();
    // The answering side is held to the same budget.
    guest_.runtime.free_descriptors = [] { return std::optional<std::uint64_t>(0); };
    EXPECT_TRUE(error_of(accept(guest_, offered->code))
                    .starts_with("audio stream error: new peer connection: too few free file descriptors"));
    EXPECT_TRUE(guest_.peer_keys("guest").empty());
}

TEST_F(ManualHandshakeTest, ANodeKeepsABoundedNumberOfPendingOffersAndEachExpires) {
    std::vector<std::string> pending;
    for (std::size_t i = 0; i < MAX_PENDING_OFFERS; ++i) {
        const auto offered = offer(host_);
        ASSERT_TRUE(offered) << i << ": " << offered.error().display();
        pending.push_back(offered->connection_id);
    }
    EXPECT_EQ(error_of(offer(host_)), "audio stream error: too many pending offers for host (at most " +
                                          std::to_string(MAX_PENDING_OFFERS) +
                                          "): complete one with its answer code or wait until one expires");
    EXPECT_EQ(host_.peer_keys("host").size(), MAX_PENDING_OFFERS) << "the refused offer made no peer";
    EXPECT_TRUE(offer(host_, "other")) << "the bound is per node";

    const auto connection = host_.peer("host", pending.front())->connection;
    host_.clock->advance(PENDING_OFFER_LIFETIME - std::chrono::milliseconds(1));
    EXPECT_EQ(host_.peer_keys("host").size(), MAX_PENDING_OFFERS) << "not before their time";
    host_.clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return host_.peer_keys("host").empty(); })) << "the unanswered offers stayed";
    EXPECT_EQ(connection->connection_state(), PeerConnectionState::Closed) << "and their connections open";
    EXPECT_TRUE(offer(host_)) << "the places are free again";
}

TEST_F(ManualHandshakeTest, ACompletedOfferDoesNotExpireAndGivesItsPlaceBack) {
    const auto offered = offer(host_);
    ASSERT_TRUE(offered);
    // A channel of a label this program does not use, opened by the offering side, is closed by the answering side.
    auto extra = *run_task(executor_.tasks(), host_.peer("host", offered->connection_id)->connection->create_data_channel(
                                                  "extra", peer_channel_init()));
    ASSERT_TRUE(extra);
    const auto answered = accept(guest_, offered->code);
    ASSERT_TRUE(answered) << answered.error().display();
    ASSERT_TRUE(complete(host_, answered->code));
    ASSERT_TRUE(eventually([&] { return (*extra)->ready_state() == DataChannelState::Closed; }))
        << data_channel_state_name((*extra)->ready_state());
    for (std::size_t i = 1; i < MAX_PENDING_OFFERS; ++i) ASSERT_TRUE(offer(host_)) << i;
    EXPECT_TRUE(offer(host_)) << "the completed offer holds no place";
    host_.clock->advance(PENDING_OFFER_LIFETIME);
    ASSERT_TRUE(eventually([&] { return host_.peer_keys("host").size() == 1; }));
    EXPECT_EQ(host_.peer_keys("host"), std::vector<std::string>{offered->connection_id}) << "the connected peer stays";
}

TEST_F(ManualHandshakeTest, AnOfferWhoseGatheringNeverEndsIsTakenOutAfterTenSeconds) {
    auto network = std::make_shared<test::FakeRtcNetwork>(executor_.tasks(), false);  // gathering stepped by hand
    Side side(executor_, network);
    std::promise<Expected<OfferCode, AudioError>> result;
    auto done = result.get_future();
    asio::co_spawn(
        executor_.tasks(),
        [&]() -> asio::awaitable<void> { result.set_value(co_await create_offer_code(side.runtime, "host", 96000, OpusApplication::Audio)); },
        asio::detached);
    ASSERT_TRUE(eventually([&] { return side.clock->sleepers() > 0 && side.peer_keys("host").size() == 1; }));
    const auto connection = side.peer("host", side.peer_keys("host")[0])->connection;
    side.clock->advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    side.clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(error_of(done.get()), "audio stream error: ICE gathering timed out");
    EXPECT_TRUE(side.peer_keys("host").empty()) << "not left listed";
    EXPECT_EQ(connection->connection_state(), PeerConnectionState::Closed) << "and not left open";
    leave_all(side);
}

}  // namespace
}  // namespace tessel::rtc
