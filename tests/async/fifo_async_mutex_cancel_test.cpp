// The FIFO asynchronous mutex: a cancelled wait must neither take the lock nor lose it (the account's token
// refresh waits on it). Runs on one io_context polled by the test, so every hand-over happens at a step the test chooses.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "async/fifo_async_mutex.h"

namespace tessel::async {
namespace {

namespace asio = boost::asio;

enum class Outcome { Waiting, Locked, Cancelled };

// One caller of lock(): records whether it got the lock or was told the wait was cancelled. A caller that got the
// lock keeps it until the test calls unlock() for it.
struct Caller {
    Outcome outcome = Outcome::Waiting;
    asio::cancellation_signal cancel;
};

class FifoAsyncMutexTest : public ::testing::Test {
protected:
    void start(FifoAsyncMutex& mutex, Caller& caller) {
        asio::co_spawn(
            context_,
            [&mutex, &caller]() -> asio::awaitable<void> {
                try {
                    co_await mutex.lock();
                    caller.outcome = Outcome::Locked;
                } catch (const boost::system::system_error& error) {
                    EXPECT_EQ(error.code(), asio::error::operation_aborted);
                    caller.outcome = Outcome::Cancelled;
                }
            },
            asio::bind_cancellation_slot(caller.cancel.slot(), asio::detached));
        settle();
    }
    void settle() {
        context_.restart();
        context_.poll();
    }

    asio::io_context context_;
};

// A holder, a waiter whose wait gets cancelled, and a waiter behind it.
struct CancelScene {
    FifoAsyncMutex mutex;
    Caller holder, cancelled, next;
};

// A cancelled wait must not count as a holder, and the lock must reach the next waiter. The cancellation comes
// while the waiter is queued, or just before the holder lets go, with 0 to 3 steps of the context in between: a
// hand-over that wins the race gives the waiter the lock (it then holds it), one that loses passes it on.
TEST_F(FifoAsyncMutexTest, ACancelledWaitNeitherTakesNorLosesTheLock) {
    for (int steps = -1; steps < 4; ++steps) {
        SCOPED_TRACE(steps < 0 ? std::string("cancelled while queued")
                               : "hand-over " + std::to_string(steps) + " steps after the cancellation");
        CancelScene scene;
        start(scene.mutex, scene.holder);
        start(scene.mutex, scene.cancelled);
        start(scene.mutex, scene.next);
        scene.cancelled.cancel.emit(asio::cancellation_type::terminal);
        if (steps < 0) {
            settle();
            EXPECT_EQ(scene.cancelled.outcome, Outcome::Cancelled);
            EXPECT_EQ(scene.next.outcome, Outcome::Waiting) << "the lock is still the holder's";
        }
        for (int i = 0; i < steps; ++i) context_.poll_one();
        scene.mutex.unlock();
        settle();
        ASSERT_NE(scene.cancelled.outcome, Outcome::Waiting);
        if (scene.cancelled.outcome == Outcome::Locked) {
            EXPECT_EQ(scene.next.outcome, Outcome::Waiting) << "two holders at once";
            scene.mutex.unlock();
            settle();
        }
        EXPECT_EQ(scene.next.outcome, Outcome::Locked);
        scene.mutex.unlock();
        Caller later;
        start(scene.mutex, later);
        EXPECT_EQ(later.outcome, Outcome::Locked) << "the lock is free once its last holder let go";
    }
}

}  // namespace
}  // namespace tessel::async
