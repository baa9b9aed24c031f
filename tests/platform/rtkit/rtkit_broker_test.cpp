// Real-time promotion through rtkit: a fake RealtimeKit daemon on a private bus grants, refuses, stays silent or
// is missing, and a sink-thread promotion that the kernel refuses directly falls back to it.
#include "platform/rtkit/rtkit_broker.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/realtime_broker.h"
#include "engine/rt/node_processor.h"
#include "engine/rt/processing_plan.h"
#include "engine/rt/realtime_priority.h"
#include "engine/rt/sink_workers.h"
#include "platform/rtkit/fake_realtime_kit.h"
#include "support/private_bus.h"

// GLib synchronises its threads with its own futex locks, which ThreadSanitizer cannot see; its reports from
// inside GLib and GIO are not about this code.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n"
           "mutex:libglib-2.0.so\nmutex:libgio-2.0.so\nmutex:libgobject-2.0.so\n"
           "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgio-2.0.so\ncalled_from_lib:libgobject-2.0.so\n";
}

namespace tessel {
namespace {

using test::FakeRealtimeKit;
using namespace std::chrono_literals;

// The broker's whole time for a promotion. Only the silent daemon's case waits it out; every other case needs its
// answers within it, and a loaded two-core machine took longer than 300 ms to pass a few bus messages.
constexpr auto TIMEOUT = 2s;
constexpr const char* LOG_TARGET = "qova_tessel_lib::audio::pipeline::output";
constexpr const char* REFUSED = "real-time promotion failed, running at normal priority worker=speaker error=";

// Takes CAP_SYS_NICE out of the calling thread's effective set (capabilities are per thread), so that with the
// process's RLIMIT_RTPRIO at 0 the kernel refuses SCHED_FIFO to it as it does to a desktop user, root or not.
// True when a direct request is then refused.
bool drop_realtime_privilege() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    if (syscall(SYS_capset, &header, data) != 0) return false;
    sched_param param{};
    param.sched_priority = 1;
    return sched_setscheduler(0, SCHED_FIFO, &param) != 0 && errno == EPERM;
}

struct Outcome {
    bool unprivileged = false;
    std::uint64_t thread_id = 0;
    bool promoted = false;
    int policy_while_promoted = -1;
    int policy_after = -1;
    std::chrono::steady_clock::duration took{};
};

// Promotes and demotes a fresh thread that may not take real-time scheduling itself.
Outcome promote_unprivileged_thread(RealtimeBroker* broker) {
    Outcome outcome;
    std::thread thread([&] {
        outcome.unprivileged = drop_realtime_privilege();
        if (!outcome.unprivileged) return;
        outcome.thread_id = static_cast<std::uint64_t>(gettid());
        const auto start = std::chrono::steady_clock::now();
        const auto handle = promote_to_realtime("speaker", 48000, broker);
        outcome.took = std::chrono::steady_clock::now() - start;
        outcome.promoted = handle.has_value();
        outcome.policy_while_promoted = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        demote_from_realtime(handle);
        outcome.policy_after = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    });
    thread.join();
    return outcome;
}

// What the sink thread running a plan looks like from inside: its kernel thread id, its policy, its blocks.
struct SinkView {
    std::atomic<std::uint64_t> thread_id{0};
    std::atomic<int> policy{-1};
    std::atomic<int> blocks{0};
};

// A monitor plan of one node whose processor records the view.
ProcessingPlan probing_plan(SinkView& view) {
    struct Probe final : NodeProcessor {
        SinkView* view;
        explicit Probe(SinkView* v) : view(v) {}
        void process(std::span<float>, std::span<const float>) override {
            view->thread_id.store(static_cast<std::uint64_t>(gettid()));
            view->policy.store(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
            view->blocks.fetch_add(1);
        }
    };
    ProcessingPlan plan;
    plan.sample_rate = 48000;
    NodeStep node;
    node.buffer.assign(2048, 0.0f);
    node.scratch.assign(2048, 0.0f);
    node.sidechain_scratch.assign(2048, 0.0f);
    node.processors.push_back(std::make_unique<Probe>(&view));
    plan.steps.emplace_back(std::move(node));
    plan.output_feeds.push_back({std::nullopt, std::nullopt, 0, std::nullopt});
    return plan;
}

std::vector<std::string> output_logs() {
    std::vector<std::string> messages;
    for (const auto& entry : log::get_logs())
        if (entry.target == LOG_TARGET) messages.push_back(entry.message);
    return messages;
}

class RtkitPromotion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rlimit rtprio{};
        getrlimit(RLIMIT_RTPRIO, &rtprio);
        rtprio.rlim_cur = 0;
        setrlimit(RLIMIT_RTPRIO, &rtprio);
        std::string why;
        bus_ = test::PrivateBus::start(&why).release();
        if (!bus_) bus_error_ = why;
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(bus_, nullptr) << bus_error_;
        log::clear_logs();
    }

    std::unique_ptr<FakeRealtimeKit> start_fake(FakeRealtimeKit::Config config) {
        std::string why;
        auto fake = FakeRealtimeKit::start(bus_->address(), config, &why);
        EXPECT_NE(fake, nullptr) << why;
        return fake;
    }

    void open_broker(std::string address) { broker_ = open_rtkit_broker({std::move(address), TIMEOUT}); }

    std::shared_ptr<RealtimeBroker> broker_;

    static test::PrivateBus* bus_;
    static std::string bus_error_;
};

test::PrivateBus* RtkitPromotion::bus_ = nullptr;
std::string RtkitPromotion::bus_error_;

TEST_F(RtkitPromotion, GrantAsksForTheCallingThreadAfterCappingRealtimeCpuTime) {
    struct Case {
        std::int32_t max_priority;
        std::uint32_t asked;
    };
    // The sink priority, or the daemon's ceiling when that is lower.
    for (const Case c : {Case{20, 10}, Case{5, 5}}) {
        SCOPED_TRACE(c.max_priority);
        log::clear_logs();
        auto fake = start_fake({FakeRealtimeKit::Answer::grant, c.max_priority, 200000});
        ASSERT_NE(fake, nullptr);
        open_broker(bus_->address());
        const Outcome outcome = promote_unprivileged_thread(broker_.get());
        ASSERT_TRUE(outcome.unprivileged) << "the test thread could not be kept from SCHED_FIFO";

        EXPECT_TRUE(outcome.promoted);
        EXPECT_EQ(output_logs(), std::vector<std::string>{"worker thread promoted to real-time worker=speaker"});
        const auto calls = fake->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].thread_id, outcome.thread_id);
        EXPECT_EQ(calls[0].priority, c.asked);
        EXPECT_LE(calls[0].rttime.rlim_max, 200000u);
        EXPECT_LE(calls[0].rttime.rlim_cur, calls[0].rttime.rlim_max);
        // Where this process may change another thread's policy, the grant was real: the thread ran round-robin
        // and went back to normal scheduling without the privilege to clear reset-on-fork.
        if (calls[0].applied) {
            EXPECT_EQ(outcome.policy_while_promoted, SCHED_RR);
            EXPECT_EQ(outcome.policy_after, SCHED_OTHER);
        }
    }
}

TEST_F(RtkitPromotion, EveryFailureWarnsWithinTheTimeoutAndKeepsNormalPriority) {
    struct Case {
        const char* name;
        std::optional<FakeRealtimeKit::Config> fake;  // none: no daemon on the bus
        bool reachable_bus;
        const char* error_part;
        std::size_t calls;
    };
    const Case cases[] = {
        {"refused", FakeRealtimeKit::Config{FakeRealtimeKit::Answer::refuse, 20, 200000}, true,
         FakeRealtimeKit::REFUSAL, 1},
        {"silent", FakeRealtimeKit::Config{FakeRealtimeKit::Answer::silent, 20, 200000}, true, "Timeout", 1},
        {"no real-time priority", FakeRealtimeKit::Config{FakeRealtimeKit::Answer::grant, 0, 200000}, true,
         "MaxRealtimePriority 0", 0},
        {"no daemon", std::nullopt, true, "rtkit: Get: ", 0},
        {"no bus", std::nullopt, false, "rtkit: cannot connect to the bus: ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::clear_logs();
        std::unique_ptr<FakeRealtimeKit> fake;
        if (c.fake) {
            fake = start_fake(*c.fake);
            ASSERT_NE(fake, nullptr);
        }
        open_broker(c.reachable_bus ? bus_->address() : "unix:path=/nonexistent/tessel-bus");
        const Outcome outcome = promote_unprivileged_thread(broker_.get());
        ASSERT_TRUE(outcome.unprivileged) << "the test thread could not be kept from SCHED_FIFO";

        EXPECT_FALSE(outcome.promoted);
        EXPECT_EQ(outcome.policy_while_promoted, SCHED_OTHER);
        // Within the broker's time-out, not the bus's own 25 s default (5 s spare for a loaded machine).
        EXPECT_LT(outcome.took, TIMEOUT + 5s);
        const auto logs = output_logs();
        ASSERT_EQ(logs.size(), 1u);
        // The kernel's refusal, then the daemon's.
        EXPECT_TRUE(logs[0].starts_with(std::string(REFUSED) + "Operation not permitted (1); rtkit: ")) << logs[0];
        EXPECT_NE(logs[0].find(c.error_part), std::string::npos) << logs[0];
        if (fake) {
            EXPECT_EQ(fake->calls().size(), c.calls);
        }
    }
}

TEST_F(RtkitPromotion, AMonitorStartedWithoutThePrivilegeRunsEitherWay) {
    struct Case {
        FakeRealtimeKit::Answer answer;
        const char* first_log;
    };
    for (const Case c : {Case{FakeRealtimeKit::Answer::grant, "worker thread promoted to real-time worker=monitor"},
                         Case{FakeRealtimeKit::Answer::refuse, "real-time promotion failed, running at normal "
                                                               "priority worker=monitor error="}}) {
        SCOPED_TRACE(c.first_log);
        log::clear_logs();
        auto fake = start_fake({c.answer, 20, 200000});
        ASSERT_NE(fake, nullptr);
        open_broker(bus_->address());
        SinkView view;
        bool unprivileged = false;
        // The monitor thread inherits the capabilities of the thread that starts it.
        std::thread starter([&] {
            unprivileged = drop_realtime_privilege();
            if (!unprivileged) return;
            auto worker = open_monitor_output(probing_plan(view), system_pacer_clock(), broker_.get());
            ASSERT_TRUE(worker);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (view.blocks.load() < 3 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            worker->stop->store(true);
            worker->thread.join();
        });
        starter.join();
        ASSERT_TRUE(unprivileged) << "the test thread could not be kept from SCHED_FIFO";

        EXPECT_GE(view.blocks.load(), 3);
        const auto logs = output_logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(logs[0].starts_with(c.first_log)) << logs[0];
        const auto calls = fake->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].thread_id, view.thread_id.load());
        EXPECT_EQ(view.policy.load(), calls[0].applied ? SCHED_RR : SCHED_OTHER);
    }
}

}  // namespace
}  // namespace tessel
