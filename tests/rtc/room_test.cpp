// Rooms on the in-memory stack through the test signalling service over TLS: a host and two guests connect, the
// service's refusals and a malformed code reach "audio://webrtc_error" with their texts, and a host that cannot
// reach the service backs off 1, 2, 4, 8, 16, 30, 30 s on a stepped clock, its session state reconnecting.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "async/executor.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/run_task.h"
#include "rtc/session/session_registry.h"
#include "rtc/session_peers.h"
#include "rtc/signaling/guest_signaling.h"
#include "rtc/signaling/host_signaling.h"
#include "rtc/signaling/room_task.h"
#include "signaling_service.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/recording_emitter.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using test::eventually;

struct Side {
    Side(async::Executor& executor, const std::shared_ptr<test::FakeRtcNetwork>& network, std::string base,
         std::string ca, std::shared_ptr<async::Clock> with_clock = async::steady_clock()) {
        runtime.factory = std::make_shared<test::FakePeerConnectionFactory>(network);
        runtime.executor = executor.tasks();
        runtime.clock = std::move(with_clock);
        runtime.app = AppHandle(emitter);
        runtime.signaling = {std::move(base), secure_signaling_connector(web::TlsPolicy{std::move(ca)})};
    }
    std::size_t peers(const std::string& node) { return test::session_peer_count(runtime.sessions, node); }
    std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
    WebRtcRuntime runtime;
};

class RoomTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new test::TestSignalingService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void TearDown() override {
        for (auto* side : {&host, &guest1, &guest2})
            for (const auto* node : {"host", "guest"})
                if (auto session = side->runtime.sessions.find(node))
                    EXPECT_TRUE(test::run_task(executor_.tasks(), session->leave(*side->runtime.clock)))
                        << node;
    }

    std::shared_ptr<RoomTask> host_room(const std::string& code, const std::string& hash = "") {
        auto session = host.runtime.sessions.get_or_create_session("host", 96000, OpusApplication::Audio);
        session->room.begin(RoomPhase::Hosting, code);
        auto task = RoomTask::spawn(executor_.tasks(), [this, code, hash]() {
            return run_host_signaling(host.runtime, HostRoom{"host", code, hash, default_ice_servers(), 96000, OpusApplication::Audio});
        });
        session->room.set_task(task);
        return task;
    }
    // The join task to its end; its "audio://webrtc_error" text, empty when it connected.
    std::string join(Side& side, const std::string& code, const std::string& hash = "") {
        const auto before = side.emitter->named("audio://webrtc_error").size();
        // On a strand of its own, as the join command runs it: the socket is used from one thread at a time.
        EXPECT_TRUE(test::run_task(asio::make_strand(executor_.tasks()),
                                   run_guest_join(side.runtime, GuestJoin{"guest", code, hash, 64000, OpusApplication::Voip}),
                                   std::chrono::seconds(30)));
        auto errors = side.emitter->named("audio://webrtc_error");
        if (errors.size() == before) return "";
        EXPECT_EQ(errors.back().payload["nodeId"], "guest");
        return errors.back().payload["error"].get<std::string>();
    }

    static test::TestSignalingService* service_;
    async::Executor executor_{4};
    std::shared_ptr<test::FakeRtcNetwork> network_ = std::make_shared<test::FakeRtcNetwork>(executor_.tasks());
    Side host{executor_, network_, service_->base(), service_->ca_file()};
    Side guest1{executor_, network_, service_->base(), service_->ca_file()};
    Side guest2{executor_, network_, service_->base(), service_->ca_file()};
};
test::TestSignalingService* RoomTest::service_ = nullptr;

TEST_F(RoomTest, AHostAndTwoGuestsConnect) {
    const std::string hash(64, 'c');
    auto task = host_room("ROOM11", hash);
    // The host may still be connecting: a guest that finds no host yet is refused and tries again.
    ASSERT_TRUE(eventually([&] { return !service_->control("stats")["rooms"].empty(); }));
    EXPECT_EQ(join(guest1, "ROOM11", hash), "");
    EXPECT_EQ(join(guest2, "ROOM11", hash), "");
    EXPECT_TRUE(eventually([&] { return host.peers("host") == 2; }));
    EXPECT_EQ(guest1.peers("guest"), 1u);
    EXPECT_EQ(guest2.peers("guest"), 1u);
    EXPECT_TRUE(eventually([&] { return host.emitter->named("audio://webrtc_connected").size() == 2; }));
    EXPECT_TRUE(eventually([&] { return guest1.emitter->named("audio://webrtc_connected").size() == 1; }));

    // Leaving aborts the room task and empties the peer map.
    auto session = host.runtime.sessions.find("host");
    test::run_task(executor_.tasks(), session->leave(*host.runtime.clock));
    EXPECT_TRUE(task->finished());
    EXPECT_EQ(host.peers("host"), 0u);
}

TEST_F(RoomTest, RefusalsAndMalformedCodesReachThePage) {
    auto task = host_room("ROOM12", std::string(64, 'd'));
    ASSERT_TRUE(eventually([&] {
        auto rooms = service_->control("stats")["rooms"];
        return std::find(rooms.begin(), rooms.end(), "ROOM12") != rooms.end();
    }));
    EXPECT_EQ(join(guest1, "NOROOM"), "audio stream error: signaling: room not found");
    EXPECT_EQ(join(guest1, "ROOM12", std::string(64, 'e')), "audio stream error: signaling: wrong password");
    service_->control("refuse ROOM12");
    EXPECT_EQ(join(guest1, "ROOM12", std::string(64, 'd')), "audio stream error: signaling: rejected by room");
    EXPECT_EQ(join(guest1, "ROOM12/../x"), "audio stream error: room code must be six characters from A-Z and 0-9");
    EXPECT_EQ(join(guest1, "ROOM12", "&role=host"),
              "audio stream error: password hash must be empty or 64 lower-case hexadecimal digits");
    EXPECT_EQ(guest1.peers("guest"), 0u);
}

// A connector that never gets through.
struct RefusingConnector final : SignalingConnector {
    asio::awaitable<Expected<std::shared_ptr<SignalingSocket>, std::string>> connect(SignalingRequest) override {
        ++attempts;
        co_return Unexpected(std::string("error trying to connect: Connection refused"));
    }
    std::atomic<int> attempts{0};
};

// A host that keeps retrying has not failed: the page hears no error (it would take the room for ended while it
// still hosts its guests) and reads from the session state that the room is reconnecting.
TEST_F(RoomTest, AHostThatCannotConnectBacksOffAndShowsItIsReconnecting) {
    auto clock = std::make_shared<test::ManualClock>();
    Side lonely(executor_, network_, "wss://127.0.0.1:1", "", clock);
    auto connector = std::make_shared<RefusingConnector>();
    lonely.runtime.signaling.connector = connector;
    auto session = lonely.runtime.sessions.get_or_create_session("host", 96000, OpusApplication::Audio);
    session->room.begin(RoomPhase::Hosting, "ROOM13");
    const auto reconnecting = [&] {
        auto state = test::run_task(executor_.tasks(), session->state());
        return state && state->room.reconnecting;
    };
    EXPECT_FALSE(reconnecting());
    auto task = RoomTask::spawn(executor_.tasks(), [&lonely]() {
        return run_host_signaling(lonely.runtime, HostRoom{"host", "ROOM13", "", default_ice_servers(), 96000, OpusApplication::Audio});
    });
    const int expected[] = {1, 2, 4, 8, 16, 30, 30};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        // The back-off sleep is the only one left once the attempt's 20 s connect limit has been given up.
        ASSERT_TRUE(eventually([&] {
            return connector->attempts == i + 1 && clock->sleepers() == 1 &&
                   clock->next_deadline() == clock->now() + std::chrono::seconds(expected[i]);
        })) << (clock->next_deadline() ? (*clock->next_deadline() - clock->now()).count() : -1);
        EXPECT_TRUE(reconnecting());
        clock->advance(std::chrono::seconds(expected[i]));
    }
    EXPECT_TRUE(lonely.emitter->named("audio://webrtc_error").empty());
    // Leaving during the back-off sleep ends the task at once, with no further connect.
    ASSERT_TRUE(eventually([&] { return connector->attempts == 8 && clock->sleepers() == 1; }));
    const int attempts = connector->attempts;
    EXPECT_TRUE(test::run_task(executor_.tasks(), task->abort()));
    EXPECT_TRUE(task->finished());
    EXPECT_EQ(connector->attempts, attempts);
}

TEST(HostBackoff, DelaysAndTheirCap) {
    const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30},
                                                    {40, 30}, {UINT32_MAX, 30}};
    for (const auto& [failures, seconds] : cases) EXPECT_EQ(host_backoff_delay(failures).count(), seconds) << failures;
}

}  // namespace
}  // namespace tessel::rtc
