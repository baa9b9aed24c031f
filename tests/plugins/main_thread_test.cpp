// Main-thread marshalling over a real GLib loop thread: refusals before a loop is attached, inline runs on the
// loop thread, order of queued jobs, the time-out whose job still runs later, jobs dropped when the loop ends,
// and the plug-in timer's ticks (run under TSan too).
#include "plugins/main_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <variant>

#include "platform/glib/glib_loop_thread.h"
#include "support/eventually.h"
#include "support/thread_names.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::threads_named;

TEST(MainThread, BeforeALoopIsAttachedEveryCallIsRefusedWithoutRunning) {
    PluginMainThread main;
    bool ran = false;
    auto r = main.run_and_wait<int>([&] {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "app handle not ready");
    EXPECT_FALSE(ran);
}

TEST(MainThread, JobsRunOnTheLoopThreadInOrderAndInlineThere) {
    GlibLoopThread loop_thread;
    PluginMainThread main;
    main.attach(loop_thread.loop());
    auto r = main.run_and_wait<std::thread::id>([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), loop_thread.thread_id());

    // Queued from several threads at once, each thread's jobs keep their order.
    std::vector<int> seen;
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                (void)main.run_and_wait<int>([&seen, t, i] {
                    seen.push_back(t * 1000 + i);
                    return 0;
                });
        });
    for (auto& c : callers) c.join();
    ASSERT_EQ(seen.size(), 150u);
    for (int t = 0; t < 3; ++t) {
        int last = -1;
        for (int v : seen)
            if (v / 1000 == t) {
                EXPECT_GT(v % 1000, last);
                last = v % 1000;
            }
    }

    // A call made on the loop thread runs inline and answers through the channel without waiting.
    auto nested = main.run_and_wait<bool>([&] {
        auto inner = main.run_and_wait<int>([] { return 7; }, 0ms);
        return inner && inner.value() == 7;
    });
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested.value());
}

TEST(MainThread, ASlowJobTimesOutButStillRunsAndDelaysTheNext) {
    GlibLoopThread loop_thread;
    PluginMainThread main;
    main.attach(loop_thread.loop());
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto slow = main.run_and_wait<int>(
        [released, &finished] {
            released.wait();
            finished = true;
            return 1;
        },
        50ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "main-thread plugin op timed out");
    EXPECT_FALSE(finished);

    std::future<Expected<int, std::string>> next = std::async(std::launch::async, [&] {
        return main.run_and_wait<int>([&finished] { return finished ? 2 : -2; });
    });
    EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);  // queued behind the slow job
    release.set_value();
    auto answer = next.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.value(), 2);
    EXPECT_TRUE(finished);
}

TEST(MainThread, AnEndedLoopRefusesPostsAndDropsQueuedJobsAtOnce) {
    auto loop_thread = std::make_unique<GlibLoopThread>();
    PluginMainThread main;
    main.attach(loop_thread->loop());
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    std::thread blocker([&] {
        (void)main.run_and_wait<int>([&, released] {
            entered.set_value();
            released.wait();
            return 0;
        });
    });
    entered.get_future().wait();
    // Queued behind the blocker; the loop ends before it runs.
    std::future<Expected<int, std::string>> queued =
        std::async(std::launch::async, [&] { return main.run_and_wait<int>([] { return 1; }, 9s); });
    // The loop ends while the blocker still runs: the queued job is dropped unrun and its caller answers at once.
    ASSERT_TRUE(eventually([&] { return loop_thread->loop()->pending_jobs() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    loop_thread->loop()->end();
    auto dropped = queued.get();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "main-thread plugin op timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    release.set_value();
    blocker.join();

    auto refused = main.run_and_wait<int>([] { return 1; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "runtime error: failed to send message to the webview");
}

TEST(MainThread, TheTimerQueuesTicksOnlyOnceALoopIsAttachedAndStartsOnce) {
    GlibLoopThread loop_thread;
    PluginMainThread main;
    std::atomic<int> ticks{0};
    std::atomic<bool> off_loop{false};
    const auto loop_id = loop_thread.thread_id();
    auto tick = [&] {
        if (std::this_thread::get_id() != loop_id) off_loop = true;
        ++ticks;
    };
    const int timers_before = threads_named("plugin-timer");
    main.start_timer_once(tick);
    main.start_timer_once(tick);
    ASSERT_TRUE(eventually([&] { return threads_named("plugin-timer") == timers_before + 1; }));
    std::this_thread::sleep_for(100ms);  // several periods without a loop
    EXPECT_EQ(threads_named("plugin-timer"), timers_before + 1);
    EXPECT_EQ(ticks.load(), 0);
    main.attach(loop_thread.loop());
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 5; }));
    EXPECT_FALSE(off_loop);
    main.stop_timer();
    const int after_stop = ticks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(ticks.load(), after_stop + 1);  // at most one tick was already queued
}

}  // namespace
}  // namespace tessel
