// The timed steps of a room's sessions on a stepped clock, over a scripted signalling socket and the in-memory
// stack: the host session pings every 30 s and takes away a peer whose offer nobody answered within 30 s, an
// answered one that did not connect within 30 s more, one whose join it forgot and the unanswered offers of a session
// that ended, and refuses a guest a full room cannot take; the guest session looks at its connection every 250 ms
// after its answer and gives up 20 s after it.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/executor.h"
#include "core/log.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/run_task.h"
#include "rtc/scripted_signaling.h"
#include "rtc/session/session_registry.h"
#include "rtc/session_peers.h"
#include "rtc/signaling/guest_signaling.h"
#include "rtc/signaling/host_signaling.h"
#include "rtc/signaling/room_task.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/recording_emitter.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::eventually;
using test::ScriptedConnector;
using test::ScriptedSocket;

class RoomClockTest : public ::testing::Test {
protected:
    RoomClockTest() {
        runtime_.factory = std::make_shared<test::FakePeerConnectionFactory>(network_);
        runtime_.executor = executor_.tasks();
        runtime_.clock = clock_;
        runtime_.app = AppHandle(emitter_);
        runtime_.signaling = {"wss://signal.test", connector_};
    }
    ~RoomClockTest() override {
        socket_->end();
        if (host_) EXPECT_TRUE(eventually([&] { return host_->ended.load(); }));
        for (const auto* node : {"host", "guest"})
            if (auto session = runtime_.sessions.find(node))
                test::run_task(executor_.tasks(), session->leave(*async::steady_clock()));  // byes' pauses
        // The peers' own tasks (the send pump, the announcer) end at their next step once their peers are gone.
        EXPECT_TRUE(eventually([&] {
            clock_->advance(std::chrono::seconds(1));
            return clock_->sleepers() == 0;
        }));
    }

    std::size_t peers(const std::string& node) { return test::session_peer_count(runtime_.sessions, node); }
    // The session is waiting for its next step, due `in` from now, and nothing else is due before it.
    // A guest session on a strand of its own, as the join task runs it; its result and its end.
    void spawn_guest(GuestJoin join, std::optional<Expected<bool, AudioError>>& result, std::atomic<bool>& ended) {
        asio::co_spawn(asio::make_strand(executor_.tasks()),
                       [](WebRtcRuntime& runtime, GuestJoin join, std::optional<Expected<bool, AudioError>>& result,
                          std::atomic<bool>& ended) -> asio::awaitable<void> {
                           result = co_await run_guest_session(runtime, join);
                           ended = true;
                       }(runtime_, std::move(join), result, ended),
                       asio::detached);
    }
    // What a host session borrows from its room task, kept by the fixture until the session has ended.
    struct HostRun {
        HostRoom room;
        IceSource ice = default_ice_servers();
        OfferedPeers offered;
        std::atomic<bool> ended{false};
    };
    // A host session of room `code` on a strand of its own, as the room task runs it, waiting for its first ping.
    // The coroutine keeps its arguments, not a closure's captures (the closure is gone after its first wait).
    HostRun& start_host(const std::string& code) {
        host_ = std::make_unique<HostRun>();
        host_->room = HostRoom{"host", code, "", default_ice_servers(), 96000, OpusApplication::Audio};
        asio::co_spawn(asio::make_strand(executor_.tasks()),
                       [](WebRtcRuntime& runtime, std::shared_ptr<SignalingSocket> socket,
                          HostRun& run) -> asio::awaitable<void> {
                           (void)co_await run_host_session(runtime, socket, run.room, run.ice, run.offered);
                           run.ended = true;
                       }(runtime_, socket_, *host_),
                       asio::detached);
        EXPECT_TRUE(waits_for(std::chrono::seconds(30)));
        return *host_;
    }
    bool waits_for(async::Clock::duration in) {
        return eventually([&] { return clock_->next_deadline() == clock_->now() + in; });
    }

    // Whether the log ring holds an entry whose text begins with `message`.
    static bool logged(std::string_view message) {
        for (const auto& entry : log::get_logs())
            if (entry.message.starts_with(message)) return true;
        return false;
    }

    async::Executor executor_{3};
    // Nothing connects by itself: the test says when a connection is made.
    std::shared_ptr<test::FakeRtcNetwork> network_ = std::make_shared<test::FakeRtcNetwork>(executor_.tasks(), false);
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<ScriptedSocket> socket_ = std::make_shared<ScriptedSocket>(executor_.tasks());
    std::shared_ptr<ScriptedConnector> connector_ = std::make_shared<ScriptedConnector>(socket_);
    std::shared_ptr<test::RecordingEmitter> emitter_ = std::make_shared<test::RecordingEmitter>();
    WebRtcRuntime runtime_;
    std::unique_ptr<HostRun> host_;
};

// The scripted socket as the sessions' loops read it: a read that loses its race with a timer takes nothing, and a
// message delivered before the next read begins still reaches that read (Boost's channel refuses a plain try_send
// in that gap, its buffer empty; a loaded run lost the host's last join that way).
TEST(ScriptedSocketTest, AMessageDeliveredAfterAGivenUpReadReachesTheNextRead) {
    async::Executor executor(1);
    ScriptedSocket socket(executor.tasks());
    auto given_up = test::run_task(executor.tasks(), [&]() -> asio::awaitable<bool> {
        auto racing = socket.read() || asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto won = co_await std::move(racing);
        co_return won.index() == 1;
    }());
    ASSERT_TRUE(given_up.value_or(false));
    socket.deliver({{"type", "join"}, {"joinId", "j1"}});
    const auto read = test::run_task(executor.tasks(), socket.read());
    ASSERT_TRUE(read);
    ASSERT_EQ(read->kind, web::WebSocketMessage::Kind::Text);
    EXPECT_EQ(nlohmann::json::parse(read->data)["joinId"], "j1");
}

TEST_F(RoomClockTest, TheHostPingsEveryThirtySecondsAndTakesAwayAnOfferNobodyAnswered) {
    auto session = runtime_.sessions.get_or_create_session("host", 96000, OpusApplication::Audio);
    session->room.begin(RoomPhase::Hosting, "ROOM21");
    auto& host = start_host("ROOM21");
    EXPECT_EQ(socket_->pings, 0);
    socket_->deliver({{"type", "join"}, {"joinId", "j1"}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == 1; }));
    EXPECT_EQ(peers("host"), 1u);
    const auto unanswered = network_->peers();
    ASSERT_EQ(unanswered.size(), 1u);

    // 10 s later a second guest joins and is answered at once.
    clock_->advance(10s);
    socket_->deliver({{"type", "join"}, {"joinId", "j2"}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == 2; }));
    const auto offer = socket_->sent_of("offer")[1];
    EXPECT_EQ(offer["joinId"], "j2");
    auto guest = network_->make_peer({});
    ASSERT_TRUE(test::run_task(executor_.tasks(), [&]() -> asio::awaitable<bool> {
        // Arguments named before they are awaited: this compiler destroys a temporary inside co_await twice.
        SessionDescription remote{SdpType::Offer, offer["sdp"].get<std::string>()};
        auto set = co_await guest->set_remote_description(std::move(remote));
        if (!set) co_return false;
        auto made = co_await guest->create_answer();
        if (!made) co_return false;
        auto local = co_await guest->set_local_description(std::move(*made));
        co_return static_cast<bool>(local);
    }()).value_or(false));
    auto answer = test::run_task(executor_.tasks(), guest->local_description());
    ASSERT_TRUE(answer && *answer);
    const std::string guest_id = "g" + std::string(23, '2');
    socket_->deliver({{"type", "answer"}, {"joinId", "j2"}, {"peerId", guest_id}, {"sdp", (*answer)->sdp}});
    ASSERT_TRUE(eventually([&] { return guest->remote() != nullptr && guest->remote()->remote() == guest; }))
        << "the answer was not applied";
    const auto answered = guest->remote();
    EXPECT_EQ(peers("host"), 2u);

    // The first ping, 30 s after the session began: the offer of 30 s ago goes with it, the answered one stays.
    ASSERT_TRUE(waits_for(20s));
    clock_->advance(20s);
    ASSERT_TRUE(eventually([&] { return socket_->pings == 1; }));
    EXPECT_TRUE(eventually([&] { return peers("host") == 1; }));
    auto state = test::run_task(executor_.tasks(), session->state());
    ASSERT_TRUE(state);
    ASSERT_EQ(state->peers.size(), 1u);
    EXPECT_EQ(state->peers[0].peer_id, guest_id);
    EXPECT_TRUE(eventually([&] { return unanswered[0]->connection_state() == PeerConnectionState::Closed; }));

    // The answered peer never connects: it goes 30 s after its answer, between two pings.
    ASSERT_TRUE(waits_for(10s));
    clock_->advance(10s);
    EXPECT_TRUE(eventually([&] { return peers("host") == 0; }));
    EXPECT_TRUE(eventually([&] { return answered->connection_state() == PeerConnectionState::Closed; }));
    EXPECT_EQ(socket_->pings, 1);

    // Then every 30 s, neither earlier nor later.
    ASSERT_TRUE(waits_for(20s));
    clock_->advance(20s);
    ASSERT_TRUE(eventually([&] { return socket_->pings == 2; }));
    for (int n = 3; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(waits_for(30s));
        clock_->advance(29s);
        EXPECT_TRUE(waits_for(1s));
        EXPECT_EQ(socket_->pings, n - 1);
        clock_->advance(1s);
        ASSERT_TRUE(eventually([&] { return socket_->pings == n; }));
    }
    EXPECT_EQ(peers("host"), 0u);
    EXPECT_FALSE(host.ended);
    socket_->end();
    EXPECT_TRUE(eventually([&] { return host.ended.load(); }));
}

// A host's offer for the guest to answer, from a peer of the in-memory stack that connects only when told.
struct HostOffer {
    std::shared_ptr<test::FakePeerConnection> peer;
    std::string sdp;
};
HostOffer make_host_offer(async::Executor& executor, test::FakeRtcNetwork& network) {
    HostOffer made{network.make_peer({}), {}};
    auto sdp = test::run_task(executor.tasks(), [&]() -> asio::awaitable<std::string> {
        DataChannelInit init;
        (void)co_await made.peer->create_data_channel("audio", init);
        auto offer = co_await made.peer->create_offer();
        if (!offer) co_return std::string();
        const std::string text = offer->sdp;
        (void)co_await made.peer->set_local_description(std::move(*offer));
        co_return text;
    }());
    made.sdp = sdp.value_or("");
    return made;
}

// A guest of the in-memory stack that answers the host's offer (not connected until told); its answer's SDP.
struct Answering {
    std::shared_ptr<test::FakePeerConnection> peer;
    std::string sdp;
};
Answering answer_offer(async::Executor& executor, test::FakeRtcNetwork& network, const std::string& offer_sdp) {
    Answering made{network.make_peer({}), {}};
    auto sdp = test::run_task(executor.tasks(), [&]() -> asio::awaitable<std::string> {
        SessionDescription remote{SdpType::Offer, offer_sdp};
        auto set = co_await made.peer->set_remote_description(std::move(remote));
        if (!set) co_return std::string();
        auto answer = co_await made.peer->create_answer();
        if (!answer) co_return std::string();
        const std::string text = answer->sdp;
        auto local = co_await made.peer->set_local_description(std::move(*answer));
        co_return local ? text : std::string();
    }());
    made.sdp = sdp.value_or("");
    return made;
}

// The host session's peers that do not become members: an answered peer that never connects goes 30 s after its
// answer, an answer repeated for it under another id leaves its id alone, and a full room refuses the next guest
// instead of leaving it waiting.
TEST_F(RoomClockTest, AnAnsweredPeerHasThirtySecondsToConnectAndAFullRoomRefusesTheNextGuest) {
    auto& host = start_host("ROOM26");
    socket_->deliver({{"type", "join"}, {"joinId", "stuck"}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == 1; }));
    const auto guest = answer_offer(executor_, *network_, socket_->sent_of("offer")[0]["sdp"]);
    ASSERT_FALSE(guest.sdp.empty());
    clock_->advance(5s);
    const std::string stuck_id = "s" + std::string(23, '1');
    socket_->deliver({{"type", "answer"}, {"joinId", "stuck"}, {"peerId", stuck_id}, {"sdp", guest.sdp}});
    ASSERT_TRUE(eventually([&] { return guest.peer->remote() != nullptr; }));
    const auto host_side = guest.peer->remote();
    // The join repeats its answer under another id: refused before the peer's id is touched.
    socket_->deliver({{"type", "answer"}, {"joinId", "stuck"}, {"peerId", "x" + std::string(23, '9')}, {"sdp", guest.sdp}});
    ASSERT_TRUE(eventually([&] { return logged("apply answer"); }));
    auto state = test::run_task(executor_.tasks(), runtime_.sessions.find("host")->state());
    ASSERT_TRUE(state && state->peers.size() == 1u);
    EXPECT_EQ(state->peers[0].peer_id, stuck_id);

    // Its 30 s run from its answer (5 s in): the deadline, not the first ping 30 s in, takes it.
    ASSERT_TRUE(waits_for(25s));
    clock_->advance(25s);
    ASSERT_TRUE(waits_for(5s));
    EXPECT_EQ(peers("host"), 1u);
    clock_->advance(5s);
    ASSERT_TRUE(eventually([&] { return peers("host") == 0; }));
    EXPECT_TRUE(eventually([&] { return host_side->connection_state() == PeerConnectionState::Closed; }));

    // A full room: 32 offers nobody answers fill it; the 33rd guest is told, not left waiting.
    for (std::size_t n = 0; n < ROOM_PEERS_MAX; ++n)
        socket_->deliver({{"type", "join"}, {"joinId", "filler-" + std::to_string(n)}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == ROOM_PEERS_MAX + 1; }));
    EXPECT_EQ(peers("host"), ROOM_PEERS_MAX);
    socket_->deliver({{"type", "join"}, {"joinId", "late"}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("error").size() == 1; }));
    EXPECT_EQ(socket_->sent_of("error")[0], (nlohmann::json{{"type", "error"}, {"joinId", "late"}}));
    EXPECT_EQ(socket_->sent_of("offer").size(), ROOM_PEERS_MAX + 1);
    // 30 s later the fillers are gone and a guest gets its offer again.
    clock_->advance(30s);
    ASSERT_TRUE(eventually([&] { return peers("host") == 0; }));
    socket_->deliver({{"type", "join"}, {"joinId", "later"}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == ROOM_PEERS_MAX + 2; }));
    socket_->end();
    EXPECT_TRUE(eventually([&] { return host.ended.load(); }));
}

// Each join's local candidates reach the service tagged with that join's id, behind its offer; candidates that come
// while the host handles the next join, and answers and candidates for the first, all take their turn.
TEST_F(RoomClockTest, TheHostTricklesEachJoinsCandidatesWithItsJoinId) {
    auto& host = start_host("ROOM32");
    socket_->deliver({{"type", "join"}, {"joinId", "j1"}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == 1; }));
    const auto first = network_->peers()[0];
    socket_->deliver({{"type", "join"}, {"joinId", "j2"}});
    first->complete_gathering();  // while the second join may be in hand
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == 2; }));
    network_->peers()[1]->complete_gathering();
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("candidate").size() == 2; }));
    std::map<std::string, std::string> by_join;
    for (const auto& sent : socket_->sent_of("candidate")) {
        EXPECT_EQ(sent["sdpMid"], "0");
        EXPECT_EQ(sent["sdpMLineIndex"], 0);
        EXPECT_FALSE(sent.contains("peerId"));
        by_join[sent["joinId"].get<std::string>()] = sent["candidate"].get<std::string>();
    }
    EXPECT_EQ(by_join, (std::map<std::string, std::string>{{"j1", first->host_candidate()},
                                                           {"j2", network_->peers()[1]->host_candidate()}}));
    socket_->end();
    EXPECT_TRUE(eventually([&] { return host.ended.load(); }));
}

// The guest's own candidates go out after its answer, without a join id or a peer id; the host's candidates are
// added to the peer of the offer whatever ids they carry.
TEST_F(RoomClockTest, TheGuestTricklesBothWaysAfterItsAnswer) {
    std::optional<Expected<bool, AudioError>> result;
    std::atomic<bool> ended{false};
    spawn_guest(GuestJoin{"guest", "ROOM33", "", 64000, OpusApplication::Voip}, result, ended);
    const auto host = make_host_offer(executor_, *network_);
    socket_->deliver({{"type", "candidate"}, {"candidate", "candidate:0 1 udp 1 10.9.9.9 9 typ host"}});  // lost
    socket_->deliver({{"type", "offer"}, {"joinId", "j"}, {"peerId", "h" + std::string(23, '4')}, {"sdp", host.sdp}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("answer").size() == 1; }));
    std::shared_ptr<test::FakePeerConnection> ours;
    for (const auto& pc : network_->peers())
        if (pc != host.peer) ours = pc;
    ASSERT_TRUE(ours);
    ours->complete_gathering();
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("candidate").size() == 1; }));
    EXPECT_EQ(socket_->sent_of("candidate")[0],
              (nlohmann::json{{"type", "candidate"}, {"candidate", ours->host_candidate()}, {"sdpMid", "0"},
                              {"sdpMLineIndex", 0}}));
    socket_->deliver({{"type", "candidate"}, {"joinId", "x"}, {"peerId", "p" + std::string(23, '5')},
                      {"candidate", host.peer->host_candidate()}, {"sdpMid", "0"}});
    ASSERT_TRUE(eventually([&] { return ours->added_candidates().size() == 1; }));
    EXPECT_EQ(ours->added_candidates()[0].candidate, host.peer->host_candidate());
    EXPECT_FALSE(ended);
    clock_->advance(GUEST_CONNECT_DEADLINE);  // never connected: the attempt ends
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    ASSERT_TRUE(result && *result);
    EXPECT_FALSE(**result);
}

// A peer that connects in time is a member of the room: its deadline no longer applies. (On the rule's own, since a
// connected peer starts its pump's 20 ms ticks, which the session tests above could not step around.)
TEST_F(RoomClockTest, AConnectedPeerOutlivesItsDeadline) {
    auto session = runtime_.sessions.get_or_create_session("host", 96000, OpusApplication::Audio);
    const auto t0 = clock_->now();
    OfferedPeers offered;
    struct Made {
        std::string id;
        std::shared_ptr<test::FakePeerConnection> ours, theirs;
    };
    std::vector<Made> made;
    for (const char* id : {"c000000000000000000000c1", "s000000000000000000000s2"}) {
        const auto host = make_host_offer(executor_, *network_);
        const auto guest = answer_offer(executor_, *network_, host.sdp);
        ASSERT_TRUE(test::run_task(executor_.tasks(), [&]() -> asio::awaitable<bool> {
            SessionDescription remote{SdpType::Answer, guest.sdp};
            auto set = co_await host.peer->set_remote_description(std::move(remote));
            co_return static_cast<bool>(set);
        }()).value_or(false));
        ASSERT_TRUE(*test::run_task(executor_.tasks(), session->peers.insert(std::make_shared<WebRtcPeer>(id, host.peer))));
        offered.offered(id, host.peer, t0);
        offered.answered(id, t0 + 5s);
        made.push_back({id, host.peer, guest.peer});
    }
    made[0].ours->connect();
    ASSERT_TRUE(eventually([&] { return made[0].ours->connection_state() == PeerConnectionState::Connected; }));
    EXPECT_EQ(offered.next_deadline(), t0 + 35s);
    ASSERT_TRUE(test::run_task(executor_.tasks(), offered.expire(runtime_.sessions, "host", t0 + 35s)));
    EXPECT_EQ(peers("host"), 1u);
    EXPECT_EQ(made[0].ours->connection_state(), PeerConnectionState::Connected);
    EXPECT_EQ(made[1].ours->connection_state(), PeerConnectionState::Closed);
    EXPECT_EQ(offered.next_deadline(), std::nullopt) << "nothing left to watch";
}

// The joins a session remembers are bounded: the oldest one forgotten takes its unanswered peer along, since no
// answer could reach it any more.
TEST_F(RoomClockTest, AForgottenJoinTakesItsUnansweredPeerAlong) {
    auto& host = start_host("ROOM27");
    socket_->deliver({{"type", "join"}, {"joinId", "oldest"}});
    ASSERT_TRUE(eventually([&] { return network_->peers().size() == 1; }));
    const auto oldest = network_->peers()[0];
    // 63 more joins whose peers fail at once: remembered, but no longer in the room.
    for (std::size_t n = 1; n < PENDING_JOINS_MAX; ++n) {
        SCOPED_TRACE(n);
        socket_->deliver({{"type", "join"}, {"joinId", "gone-" + std::to_string(n)}});
        ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == n + 1; }));
        network_->peers().back()->set_state(PeerConnectionState::Failed);
        ASSERT_TRUE(eventually([&] { return peers("host") == 1; }));
    }
    EXPECT_NE(oldest->connection_state(), PeerConnectionState::Closed);
    socket_->deliver({{"type", "join"}, {"joinId", "newest"}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == PENDING_JOINS_MAX + 1; }));
    EXPECT_TRUE(eventually([&] { return oldest->connection_state() == PeerConnectionState::Closed; }));
    EXPECT_EQ(peers("host"), 1u) << "the newest guest's peer alone";
    socket_->end();
    EXPECT_TRUE(eventually([&] { return host.ended.load(); }));
}

// A signalling session that ends takes its unanswered offers along (their join ids went with it) and the room shows
// it is reconnecting until it is back; an answered peer keeps its time to connect across the reconnect.
TEST_F(RoomClockTest, TheUnansweredOffersOfAnEndedSessionGoWithIt) {
    auto session = runtime_.sessions.get_or_create_session("host", 96000, OpusApplication::Audio);
    session->room.begin(RoomPhase::Hosting, "ROOM28");
    auto task = RoomTask::spawn(executor_.tasks(), [this]() {
        return run_host_signaling(runtime_, HostRoom{"host", "ROOM28", "", default_ice_servers(), 96000, OpusApplication::Audio});
    });
    session->room.set_task(task);
    const auto reconnecting = [&] {
        auto state = test::run_task(executor_.tasks(), session->state());
        return state && state->room.reconnecting;
    };
    ASSERT_TRUE(waits_for(30s));
    EXPECT_FALSE(reconnecting());
    socket_->deliver({{"type", "join"}, {"joinId", "unanswered"}});
    socket_->deliver({{"type", "join"}, {"joinId", "answered"}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("offer").size() == 2; }));
    const auto unanswered = network_->peers()[0];
    const auto guest = answer_offer(executor_, *network_, socket_->sent_of("offer")[1]["sdp"]);
    socket_->deliver({{"type", "answer"}, {"joinId", "answered"}, {"peerId", "a" + std::string(23, '5')}, {"sdp", guest.sdp}});
    // The guest knew the host's peer since its answer; the host's peer knows the guest once the session applied the
    // answer. Ending the socket before that would drop the answer unread.
    ASSERT_TRUE(eventually([&] { return guest.peer->remote() && guest.peer->remote()->remote() == guest.peer; }));
    const auto answered = guest.peer->remote();

    auto second = std::make_shared<ScriptedSocket>(executor_.tasks());
    connector_->then(second);
    socket_->end();
    ASSERT_TRUE(waits_for(1s));
    EXPECT_TRUE(reconnecting());
    EXPECT_TRUE(eventually([&] { return unanswered->connection_state() == PeerConnectionState::Closed; }));
    EXPECT_EQ(peers("host"), 1u) << "the answered peer stays for its 30 s";
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return connector_->connects == 2; }));
    EXPECT_TRUE(eventually([&] { return !reconnecting(); }));
    // 30 s after its answer it has not connected: it goes, in the next session.
    ASSERT_TRUE(waits_for(29s));
    clock_->advance(29s);
    EXPECT_TRUE(eventually([&] { return peers("host") == 0; }));
    EXPECT_TRUE(eventually([&] { return answered->connection_state() == PeerConnectionState::Closed; }));
    ASSERT_TRUE(test::run_task(executor_.tasks(), session->leave(*clock_)));
    second->end();
}

TEST_F(RoomClockTest, TheGuestLooksEveryQuarterSecondAndGivesUpTwentySecondsAfterItsAnswer) {
    std::optional<Expected<bool, AudioError>> result;
    std::atomic<bool> ended{false};
    spawn_guest(GuestJoin{"guest", "ROOM22", "", 64000, OpusApplication::Voip}, result, ended);
    const auto host = make_host_offer(executor_, *network_);
    ASSERT_FALSE(host.sdp.empty());
    socket_->deliver({{"type", "offer"}, {"peerId", "h" + std::string(23, '1')}, {"sdp", host.sdp}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("answer").size() == 1; }));
    EXPECT_EQ(peers("guest"), 1u);

    // 79 looks at a connection that never comes, a quarter second apart; the 80th, 20 s after the answer, ends it.
    for (int look = 1; look < 80; ++look) {
        SCOPED_TRACE(look);
        ASSERT_TRUE(waits_for(250ms));
        clock_->advance(250ms);
    }
    ASSERT_TRUE(waits_for(250ms));
    EXPECT_FALSE(ended);
    clock_->advance(250ms);
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    ASSERT_TRUE(result && *result);
    EXPECT_FALSE(**result);  // not connected: the join task tries again
    EXPECT_FALSE(socket_->closed_by_us);
    for (const auto& pc : network_->peers())
        if (pc != host.peer) EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
}

// The host's peer id names our peer towards the page: one of another form ends the attempt with a stream error, as
// the same refusal of a manual code does.
TEST_F(RoomClockTest, AnOfferUnderAnIdOfAnotherFormEndsTheAttempt) {
    std::optional<Expected<bool, AudioError>> result;
    std::atomic<bool> ended{false};
    spawn_guest(GuestJoin{"guest", "ROOM29", "", 64000, OpusApplication::Voip}, result, ended);
    const auto host = make_host_offer(executor_, *network_);
    socket_->deliver({{"type", "offer"}, {"peerId", "Host!"}, {"sdp", host.sdp}});
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().display(), "audio stream error: invalid peer id from the remote side");
    EXPECT_EQ(peers("guest"), 0u);
}

TEST_F(RoomClockTest, TheGuestSeesItsConnectionAtTheNextLook) {
    std::optional<Expected<bool, AudioError>> result;
    std::atomic<bool> ended{false};
    spawn_guest(GuestJoin{"guest", "ROOM23", "", 64000, OpusApplication::Voip}, result, ended);
    const auto host = make_host_offer(executor_, *network_);
    socket_->deliver({{"type", "offer"}, {"peerId", "h" + std::string(23, '3')}, {"sdp", host.sdp}});
    ASSERT_TRUE(eventually([&] { return socket_->sent_of("answer").size() == 1; }));
    // The answer reaches the host; ten looks later the pair connects.
    for (int look = 0; look < 10; ++look) {
        ASSERT_TRUE(waits_for(250ms));
        clock_->advance(250ms);
    }
    ASSERT_TRUE(waits_for(250ms));
    const auto answer = socket_->sent_of("answer")[0];
    ASSERT_TRUE(test::run_task(executor_.tasks(), [&]() -> asio::awaitable<bool> {
        SessionDescription remote{SdpType::Answer, answer["sdp"].get<std::string>()};
        auto set = co_await host.peer->set_remote_description(std::move(remote));
        co_return static_cast<bool>(set);
    }()).value_or(false));
    host.peer->connect();
    EXPECT_FALSE(ended);
    clock_->advance(250ms);
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE(**result);
    EXPECT_TRUE(socket_->closed_by_us);  // the service is told the guest is done with it
    EXPECT_EQ(peers("guest"), 1u);
}

// A lost connection is logged and made again 1 s later; leaving the room is no lost connection: the task ends
// where it waits, without that log and without connecting again.
TEST_F(RoomClockTest, LeavingAHostedRoomEndsItsTaskWithoutAReconnect) {
    auto session = runtime_.sessions.get_or_create_session("host", 96000, OpusApplication::Audio);
    session->room.begin(RoomPhase::Hosting, "ROOM24");
    auto task = RoomTask::spawn(executor_.tasks(), [this]() {
        return run_host_signaling(runtime_, HostRoom{"host", "ROOM24", "", default_ice_servers(), 96000, OpusApplication::Audio});
    });
    session->room.set_task(task);
    ASSERT_TRUE(waits_for(30s));  // in its session, waiting for the first ping
    EXPECT_EQ(connector_->connects, 1);

    log::clear_logs();
    auto second = std::make_shared<ScriptedSocket>(executor_.tasks());
    connector_->then(second);
    socket_->end();  // the service drops the host
    ASSERT_TRUE(waits_for(1s));
    EXPECT_TRUE(logged("signaling reconnect"));
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return connector_->connects == 2; }));
    ASSERT_TRUE(waits_for(30s));

    log::clear_logs();
    ASSERT_TRUE(test::run_task(executor_.tasks(), session->leave(*clock_)));
    EXPECT_TRUE(task->finished());
    EXPECT_FALSE(logged("signaling reconnect"));
    EXPECT_FALSE(logged("refresh dashboard TURN credentials"));
    EXPECT_EQ(clock_->sleepers(), 0u);
    clock_->advance(HOST_RECONNECT_PAUSE + 1s);
    EXPECT_EQ(connector_->connects, 2);
    second->end();
}

// A guest that leaves while it waits for the host's offer ends its join quietly: no failure on the page or in the
// log, and no further attempt. (An attempt that the service ends is tried again, and logged so.)
TEST_F(RoomClockTest, LeavingDuringAJoinTellsThePageNothing) {
    auto session = runtime_.sessions.get_or_create_session("guest", 64000, OpusApplication::Voip);
    session->room.begin(RoomPhase::Joining, "ROOM25");
    auto task = RoomTask::spawn(executor_.tasks(), [this]() {
        return run_guest_join(runtime_, GuestJoin{"guest", "ROOM25", "", 64000, OpusApplication::Voip});
    });
    session->room.set_task(task);
    auto second = std::make_shared<ScriptedSocket>(executor_.tasks());
    connector_->then(second);
    log::clear_logs();
    ASSERT_TRUE(eventually([&] { return socket_->reads == 1; }));
    socket_->end();
    ASSERT_TRUE(eventually([&] { return second->reads == 1; }));
    EXPECT_TRUE(logged("join attempt failed, retrying"));

    log::clear_logs();
    ASSERT_TRUE(test::run_task(executor_.tasks(), session->leave(*clock_)));
    EXPECT_TRUE(task->finished());
    EXPECT_TRUE(emitter_->named("audio://webrtc_error").empty());
    EXPECT_FALSE(logged("signaling guest: "));
    EXPECT_FALSE(logged("join attempt failed"));
    EXPECT_EQ(connector_->connects, 2);
    second->end();
}

}  // namespace
}  // namespace tessel::rtc
