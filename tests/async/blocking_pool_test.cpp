// The blocking pool grows when every thread waits (jobs that wait on each other must not starve), runs what is
// queued before it is destroyed, and run_blocking hands a job's result, or its failure, back to the awaiting task.
#include "async/blocking_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/executor.h"
#include "async/run_blocking.h"

namespace tessel::async {
namespace {

using namespace std::chrono_literals;

// A counter that threads wait on with a deadline.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    void arrive() {
        {
            std::lock_guard hold(mutex);
            ++count;
        }
        changed.notify_all();
    }
    bool wait_for_count(int wanted, std::chrono::milliseconds limit = 10s) {
        std::unique_lock hold(mutex);
        return changed.wait_for(hold, limit, [&] { return count >= wanted; });
    }
};

TEST(BlockingPool, GrowsWhileEveryThreadWaits) {
    // Four jobs that each wait until all four have started: a pool that did not grow past a busy thread would hold
    // them back for ever.
    Gate started;
    Gate finished;
    BlockingPool pool(8);
    for (int i = 0; i < 4; ++i) {
        pool.submit([&] {
            started.arrive();
            if (started.wait_for_count(4)) finished.arrive();
        });
    }
    ASSERT_TRUE(finished.wait_for_count(4)) << "only " << finished.count << " of 4 jobs finished";
    EXPECT_EQ(pool.threads(), 4u);
}

TEST(BlockingPool, KeepsToItsMaximumAndRunsQueuedJobsBeforeItEnds) {
    Gate ran;
    {
        BlockingPool pool(1);
        std::mutex hold_first;
        std::unique_lock holding(hold_first);
        pool.submit([&] { std::lock_guard wait(hold_first); ran.arrive(); });
        for (int i = 0; i < 3; ++i) pool.submit([&] { ran.arrive(); });
        EXPECT_EQ(pool.threads(), 1u);
        holding.unlock();
    }
    EXPECT_EQ(ran.count, 4);
}

TEST(BlockingPool, AnIdleThreadEndsAfterItsKeepAlive) {
    Gate ran;  // outlives the pool, whose threads may still be signalling it
    BlockingPool pool(4, 1ms);
    pool.submit([&] { ran.arrive(); });
    ASSERT_TRUE(ran.wait_for_count(1));
    // The idle thread ends on its own; the next submit reaps it and starts afresh.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.threads() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 0u);
    pool.submit([&] { ran.arrive(); });
    EXPECT_TRUE(ran.wait_for_count(2));
}

TEST(RunBlocking, HandsTheResultOrTheFailureBackToTheTask) {
    Executor executor(1);
    std::optional<std::optional<int>> value;
    std::optional<std::optional<int>> failed;
    boost::asio::co_spawn(
        executor.tasks(),
        [&]() -> boost::asio::awaitable<void> {
            auto first = run_blocking(executor.blocking(), [] { return 42; });
            value = co_await std::move(first);
            auto second = run_blocking(executor.blocking(), []() -> int { throw std::runtime_error("job broke"); });
            failed = co_await std::move(second);
        },
        boost::asio::detached);
    executor.join();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, std::optional<int>(42));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, std::nullopt);
}

TEST(RunBlocking, AnExecutorEndingAsItsLastJobHandsBackOutlivesThePost) {
    // The task the last job wakes may end, and the executor be destroyed, while the blocking thread is still inside
    // its post to the workers. Destroying the workers then would free the condition the post is signalling (the
    // thread sanitizer stage reports it); the executor must let the blocking threads leave first.
    for (int round = 0; round < 200; ++round) {
        std::optional<int> value;
        {
            Executor executor(1);
            boost::asio::co_spawn(
                executor.tasks(),
                [&]() -> boost::asio::awaitable<void> {
                    auto job = run_blocking(executor.blocking(), [round] { return round; });
                    value = (co_await std::move(job)).value_or(-1);
                },
                boost::asio::detached);
        }
        ASSERT_EQ(value, round);
    }
}

}  // namespace
}  // namespace tessel::async
