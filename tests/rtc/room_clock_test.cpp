// The timed steps of a room's sessions on a stepped clock, over a scripted signalling socket and the in-memory
// stack: the host session pings every 30 s and takes away a peer whose offer nobody answered within 30 s; the
// guest session looks at its connection every 250 ms after its answer and gives up 20 s after it.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/executor.h"
#include "core/log.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/run_task.h"
#include "rtc/session_peers.h"
#include "rtc/scripted_signaling.h"
#include "rtc/session_registry.h"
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
        for (const auto* node : {"host", "guest"})
            if (auto session = runtime_.sessions.find(node))
                test::run_task(executor_.tasks(), stop_session(*session, *async::steady_clock()));  // byes' pauses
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
};

TEST_F(RoomClockTest, TheHostPingsEveryThirtySecondsAndTakesAwayAnOfferNobodyAnswered) {
    auto session = runtime_.sessions.get_or_create("host", 96000, 0);
    begin_session(*session, "hosting", "ROOM21");
    const HostRoom room{"host", "ROOM21", "", default_ice_servers(), 96000, 0};
    IceSource ice = default_ice_servers();
    std::atomic<bool> ended{false};
    // The coroutine keeps its arguments, not a closure's captures (the closure is gone after its first wait).
    asio::co_spawn(asio::make_strand(executor_.tasks()),
                   [](WebRtcRuntime& runtime, SignalingSocket& socket, const HostRoom& room, IceSource& ice,
                      std::atomic<bool>& ended) -> asio::awaitable<void> {
                       (void)co_await run_host_session(runtime, socket, room, ice);
                       ended = true;
                   }(runtime_, *socket_, room, ice, ended),
                   asio::detached);

    ASSERT_TRUE(waits_for(30s));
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
    EXPECT_EQ(peers("host"), 2u);

    // The first ping, 30 s after the session began: the offer of 30 s ago goes with it, the answered one stays.
    ASSERT_TRUE(waits_for(20s));
    clock_->advance(20s);
    ASSERT_TRUE(eventually([&] { return socket_->pings == 1; }));
    EXPECT_TRUE(eventually([&] { return peers("host") == 1; }));
    auto state = test::run_task(executor_.tasks(), session_state(session.get()));
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["peers"].size(), 1u);
    EXPECT_EQ((*state)["peers"][0]["peerId"], guest_id);
    EXPECT_EQ(unanswered[0]->connection_state(), PeerConnectionState::Closed);

    // Then every 30 s, neither earlier nor later.
    for (int n = 2; n <= 4; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(waits_for(30s));
        clock_->advance(29s);
        EXPECT_TRUE(waits_for(1s));
        EXPECT_EQ(socket_->pings, n - 1);
        clock_->advance(1s);
        ASSERT_TRUE(eventually([&] { return socket_->pings == n; }));
    }
    EXPECT_EQ(peers("host"), 1u);
    EXPECT_FALSE(ended);
    socket_->end();
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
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

TEST_F(RoomClockTest, TheGuestLooksEveryQuarterSecondAndGivesUpTwentySecondsAfterItsAnswer) {
    std::optional<Expected<bool, AudioError>> result;
    std::atomic<bool> ended{false};
    spawn_guest(GuestJoin{"guest", "ROOM22", "", 64000, 1}, result, ended);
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

TEST_F(RoomClockTest, TheGuestSeesItsConnectionAtTheNextLook) {
    std::optional<Expected<bool, AudioError>> result;
    std::atomic<bool> ended{false};
    spawn_guest(GuestJoin{"guest", "ROOM23", "", 64000, 1}, result, ended);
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
    auto session = runtime_.sessions.get_or_create("host", 96000, 0);
    begin_session(*session, "hosting", "ROOM24");
    auto task = RoomTask::spawn(executor_.tasks(), [this]() {
        return run_host_signaling(runtime_, HostRoom{"host", "ROOM24", "", default_ice_servers(), 96000, 0});
    });
    set_session_task(*session, task);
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
    ASSERT_TRUE(test::run_task(executor_.tasks(), stop_session(*session, *clock_)));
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
    auto session = runtime_.sessions.get_or_create("guest", 64000, 1);
    begin_session(*session, "joining", "ROOM25");
    auto task = RoomTask::spawn(executor_.tasks(), [this]() {
        return run_guest_join(runtime_, GuestJoin{"guest", "ROOM25", "", 64000, 1});
    });
    set_session_task(*session, task);
    auto second = std::make_shared<ScriptedSocket>(executor_.tasks());
    connector_->then(second);
    log::clear_logs();
    ASSERT_TRUE(eventually([&] { return socket_->reads == 1; }));
    socket_->end();
    ASSERT_TRUE(eventually([&] { return second->reads == 1; }));
    EXPECT_TRUE(logged("join attempt failed, retrying"));

    log::clear_logs();
    ASSERT_TRUE(test::run_task(executor_.tasks(), stop_session(*session, *clock_)));
    EXPECT_TRUE(task->finished());
    EXPECT_TRUE(emitter_->named("audio://webrtc_error").empty());
    EXPECT_FALSE(logged("signaling guest: "));
    EXPECT_FALSE(logged("join attempt failed"));
    EXPECT_EQ(connector_->connects, 2);
    second->end();
}

}  // namespace
}  // namespace tessel::rtc
