// The FIFO mutex hands the lock on in arrival order, the one-shot signal fires on fire() or when its last sender is
// dropped, and run_on_strand_and_wait returns only once the work has run. Driven on an io_context run by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/fifo_async_mutex.h"
#include "async/one_shot.h"
#include "async/run_on_strand.h"

namespace tessel::async {
namespace {

namespace asio = boost::asio;

// Runs what is ready now; the loop may have stopped for want of work since the last run.
void run_ready(asio::io_context& loop) {
    loop.restart();
    loop.poll();
}

TEST(FifoAsyncMutex, ServesWaitersInArrivalOrder) {
    asio::io_context loop;
    FifoAsyncMutex mutex;
    std::vector<std::string> order;
    auto holder = [&](std::string name) -> asio::awaitable<void> {
        auto locking = mutex.lock();
        co_await std::move(locking);
        order.push_back(name + " in");
        mutex.unlock();
    };
    // The first caller takes the lock and keeps it until the test lets go.
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
        auto locking = mutex.lock();
        co_await std::move(locking);
        order.push_back("first in");
    }, asio::detached);
    run_ready(loop);
    for (const char* name : {"b", "c", "d"}) {
        asio::co_spawn(loop, holder(name), asio::detached);
        run_ready(loop);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first in"}));
    mutex.unlock();
    run_ready(loop);
    EXPECT_EQ(order, (std::vector<std::string>{"first in", "b in", "c in", "d in"}));
    // Free again: the next lock completes at once.
    bool again = false;
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
        auto locking = mutex.lock();
        co_await std::move(locking);
        AsyncLockGuard held(mutex);
        again = true;
    }, asio::detached);
    run_ready(loop);
    EXPECT_TRUE(again);
}

TEST(OneShot, FiresOnFireOrWhenTheLastSenderIsDropped) {
    struct Case {
        const char* name;
        bool fire;  // fire(), or drop the senders
    };
    for (const Case c : {Case{"fired", true}, Case{"senders dropped", false}}) {
        SCOPED_TRACE(c.name);
        asio::io_context loop;
        auto shot = std::make_shared<OneShot>(loop.get_executor());
        auto sender = std::make_unique<OneShot::Sender>(shot);
        EXPECT_TRUE(sender->same_as(shot));
        bool woke = false;
        asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
            auto waiting = shot->wait();
            co_await std::move(waiting);
            woke = true;
        }, asio::detached);
        run_ready(loop);
        EXPECT_FALSE(woke);
        OneShot::Sender moved = std::move(*sender);
        sender.reset();  // a moved-from sender fires nothing
        run_ready(loop);
        EXPECT_FALSE(woke);
        if (c.fire) {
            moved.fire();
        } else {
            OneShot::Sender gone = std::move(moved);
        }
        run_ready(loop);
        EXPECT_TRUE(woke);
    }
}

TEST(RunOnStrandAndWait, ReturnsOnceTheWorkHasRun) {
    asio::io_context loop;
    auto guard = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    auto strand = asio::make_strand(asio::any_io_executor(loop.get_executor()));
    std::atomic<int> ran = 0;
    run_on_strand_and_wait(strand, [&] { ran = 1; });
    EXPECT_EQ(ran.load(), 1);
    // On the strand itself the work runs inline, without waiting for itself.
    run_on_strand_and_wait(strand, [&] {
        run_on_strand_and_wait(strand, [&] { ran = 2; });
        EXPECT_EQ(ran.load(), 2);
        ran = 3;
    });
    EXPECT_EQ(ran.load(), 3);
    guard.reset();
    runner.join();
}

}  // namespace
}  // namespace tessel::async
