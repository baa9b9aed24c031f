// The TURN credentials of a dashboard-input room, refreshed by the host session every 30 s on a stepped clock (the
// wall clock of the sign-in manager moves with it) through the fake desktop service: a refresh when it is due and
// not before, a failed one while the credentials still hold (a warning, the session goes on), and a failed one once
// they have expired, which ends the session with its error.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "account/account_actions.h"
#include "account/account_harness.h"
#include "async/executor.h"
#include "core/log.h"
#include "rtc/scripted_signaling.h"
#include "rtc/signaling/host_signaling.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/recording_emitter.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;

constexpr std::string_view ICE_PATH = "/api/desktop/tessel/remote-input/ice";
// 2030-01-01T00:00:00Z: the session starts here, by both clocks.
constexpr std::int64_t T0_MS = 1'893'456'000'000;

// The service's answer: the three approved TURN transports, with `username`, valid until `expires_at`.
nlohmann::json ice_answer(const std::string& username, const std::string& expires_at) {
    return {{"iceServers", nlohmann::json::array({{{"urls", {"turn:turn.test:3478?transport=udp",
                                                            "turn:turn.test:80?transport=tcp",
                                                            "turns:turn.test:443?transport=tcp"}},
                                                   {"username", username},
                                                   {"credential", "secret"}}})},
            {"expiresAt", expires_at}};
}

std::string username_of(const IceSource& ice) {
    const auto& servers = current_ice_servers(ice);
    return servers.empty() ? std::string() : servers[0].username.value_or("");
}

class DashboardRefreshTest : public test::FakeDesktopServiceSuite {
protected:
    DashboardRefreshTest() {
        service_->control("/__reset");
        runtime_.executor = executor_.tasks();
        runtime_.clock = clock_;
        runtime_.app = AppHandle(std::make_shared<test::RecordingEmitter>());
        account::AuthServices services;
        services.app = runtime_.app;
        services.store = test::account_store_file(folder_.path() / "tessel-auth.json");
        services.credentials = std::make_shared<test::MemoryCredentials>();
        services.opener = browser_;
        services.executor = executor_.tasks();
        services.service = service_->service_config();
        services.now_ms = [this] { return wall_ms_ ? wall_ms_.load() : account::system_now_ms(); };
        auto made = account::init_auth_manager(std::move(services));
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) manager_ = *made;
    }
    ~DashboardRefreshTest() override {
        socket_->end();
        EXPECT_TRUE(eventually([&] { return ended_.load(); }));
        executor_.join();
    }

    // Signs in through the fake service (curl follows the authorize address) and starts the host session at T0.
    void start_session(IceSource ice) {
        ASSERT_TRUE(manager_);
        account::auth_begin_login(manager_);
        ASSERT_TRUE(eventually([&] { return manager_->auth_status_snapshot().phase == account::AuthPhase::SignedIn; }));
        wall_ms_ = T0_MS;
        ice_ = std::move(ice);
        asio::co_spawn(asio::make_strand(executor_.tasks()),
                       [](DashboardRefreshTest& test) -> asio::awaitable<void> {
                           test.result_ = co_await run_host_session(test.runtime_, test.socket_, test.room_, test.ice_,
                                                                    test.offered_);
                           test.ended_ = true;
                       }(*this),
                       asio::detached);
        ASSERT_TRUE(waiting_for_ticks());
    }
    // Both clocks on by the 30 s of one tick.
    void tick() {
        wall_ms_ += 30'000;
        clock_->advance(30s);
    }
    // The session took its ping and refresh ticks and waits for the next pair, 30 s on (only a waiting session has
    // its one sleep, for the earlier of the two, registered).
    bool waiting_for_ticks() {
        return eventually([&] { return clock_->sleepers() == 1 && clock_->next_deadline() == clock_->now() + 30s; });
    }
    std::size_t fetches() { return service_->count(std::string(ICE_PATH)); }
    // The `error` texts of the warnings `message` in the log ring (a text field is kept quoted).
    static std::vector<std::string> warnings(std::string_view message) {
        const std::string head = std::string(message) + " error=\"";
        std::vector<std::string> out;
        for (const auto& entry : log::get_logs())
            if (entry.level == log::Level::Warn && entry.message.starts_with(head) && entry.message.ends_with('"'))
                out.push_back(entry.message.substr(head.size(), entry.message.size() - head.size() - 1));
        return out;
    }

    test::TempFolder folder_;
    std::shared_ptr<test::CurlBrowser> browser_ = std::make_shared<test::CurlBrowser>(service_->ca_file());
    async::Executor executor_{3};
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::atomic<std::uint64_t> wall_ms_{0};
    std::shared_ptr<test::ScriptedSocket> socket_ = std::make_shared<test::ScriptedSocket>(executor_.tasks());
    WebRtcRuntime runtime_;
    account::SharedAuthManager manager_;
    const HostRoom room_{"host", "ROOM31", "", std::vector<IceServerConfig>{}, 96000, OpusApplication::Audio};
    IceSource ice_;
    OfferedPeers offered_;
    std::optional<Expected<void, AudioError>> result_;
    std::atomic<bool> ended_{false};
};

TEST_F(DashboardRefreshTest, RefreshesWhenDueWarnsWhileValidAndEndsOnceExpired) {
    // Due at T0+60 s, expiring at T0+90 s; the service's next answer holds until T0+180 s, so its refresh falls due a
    // quarter of its remaining 120 s before that, at T0+150 s.
    service_->configure({{"ice", ice_answer("second", "2030-01-01T00:03:00Z")}});
    start_session(DashboardIce{{}, T0_MS + 60'000, T0_MS + 90'000, manager_, {"stun.test", "turn.test"}});
    log::clear_logs();
    const auto before = fetches();

    tick();  // T0+30 s: not due
    ASSERT_TRUE(waiting_for_ticks());
    EXPECT_EQ(fetches(), before);

    tick();  // T0+60 s: due, fetched
    ASSERT_TRUE(eventually([&] { return fetches() == before + 1; }));
    ASSERT_TRUE(waiting_for_ticks());
    const auto& dashboard = std::get<DashboardIce>(ice_);
    EXPECT_EQ(username_of(ice_), "second");
    EXPECT_EQ(dashboard.expires_at_ms, T0_MS + 180'000);
    EXPECT_EQ(dashboard.refresh_at_ms, T0_MS + 150'000);
    EXPECT_TRUE(warnings("refresh dashboard TURN credentials").empty());

    for (int n = 3; n <= 4; ++n) {  // T0+90 s and T0+120 s: not due
        tick();
        ASSERT_TRUE(waiting_for_ticks()) << n;
        EXPECT_EQ(fetches(), before + 1) << n;
    }

    // From T0+150 s the service fails; the credentials hold until T0+180 s.
    service_->script(std::string(ICE_PATH), {{{"status", 500}, {"body", ""}}, {{"status", 500}, {"body", ""}}});
    tick();
    ASSERT_TRUE(eventually([&] { return fetches() == before + 2; }));
    ASSERT_TRUE(waiting_for_ticks());
    const auto warned = warnings("refresh dashboard TURN credentials");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("audio stream error: ")) << warned[0];
    EXPECT_FALSE(ended_);
    EXPECT_EQ(username_of(ice_), "second");  // the list it had stays

    // T0+180 s: expired, and the refresh fails again: the session ends with that error, without a second warning.
    tick();
    ASSERT_TRUE(eventually([&] { return ended_.load(); }));
    EXPECT_EQ(fetches(), before + 3);
    ASSERT_TRUE(result_);
    ASSERT_FALSE(*result_);
    EXPECT_EQ(result_->error().display(), warned[0]);
    EXPECT_EQ(warnings("refresh dashboard TURN credentials").size(), 1u);
    EXPECT_EQ(username_of(ice_), "second");
}

}  // namespace
}  // namespace tessel::rtc
