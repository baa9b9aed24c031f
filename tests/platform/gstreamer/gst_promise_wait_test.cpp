// Waiting for a webrtcbin action's GstPromise on the run time: a reply wakes the wait, and a wait that is cancelled
// before the stack answers ends at once instead of holding its worker until an answer that may never come.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/executor.h"
#include "platform/gstreamer/gst_promise_wait.h"
#include "rtc/run_task.h"
#include "support/eventually.h"

namespace tessel::gstreamer {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The promises a test's "stack" was handed, answered when the test says so (or at its end).
class HeldPromises {
public:
    std::function<void(GstPromise*)> holder() {
        return [this](GstPromise* promise) {
            std::lock_guard hold(mutex_);
            promises_.push_back(gst_promise_ref(promise));
        };
    }
    std::size_t held() {
        std::lock_guard hold(mutex_);
        return promises_.size();
    }
    void reply_all() {
        std::vector<GstPromise*> promises;
        {
            std::lock_guard hold(mutex_);
            promises.swap(promises_);
        }
        for (GstPromise* promise : promises) {
            gst_promise_reply(promise, gst_structure_new("reply", "n", G_TYPE_INT, 7, nullptr));
            gst_promise_unref(promise);
        }
    }
    ~HeldPromises() { reply_all(); }

private:
    std::mutex mutex_;
    std::vector<GstPromise*> promises_;
};

class GstPromiseWait : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    // Replied last, so a worker stuck in a wait is let go before the executor joins it.
    async::Executor executor_{1};
    HeldPromises stack_;
};

TEST_F(GstPromiseWait, AReplyWakesTheWaitWithItsStructure) {
    auto waiting = [this]() -> asio::awaitable<std::string> {
        auto reply = co_await wait_for_promise(stack_.holder());
        if (!reply) co_return "error: " + reply.error();
        gint n = 0;
        if (!reply->structure || !gst_structure_get_int(reply->structure, "n", &n)) co_return "no field";
        co_return std::to_string(n);
    };
    // The stack's own thread answers once it has the promise.
    std::thread answer([this] {
        if (test::eventually([this] { return stack_.held() == 1; })) stack_.reply_all();
    });
    const auto got = test::run_task(executor_.tasks(), waiting());
    answer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "7");
}

TEST_F(GstPromiseWait, ACancelledWaitEndsAtOnceAndLeavesItsWorkerFree) {
    // The wait loses a race against a short timer: the race cancels it while the stack has not answered.
    auto racing = [this]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto raced = co_await (wait_for_promise(stack_.holder()) || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(raced.index());
    };
    const auto winner = test::run_task(executor_.tasks(), racing(), 5s);
    ASSERT_TRUE(winner) << "the cancelled wait held the run time's only worker";
    EXPECT_EQ(*winner, 1);
    // The worker serves the next task although the stack never answered the first promise.
    auto next = []() -> asio::awaitable<int> { co_return 42; };
    const auto served = test::run_task(executor_.tasks(), next(), 5s);
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, 42);
}

}  // namespace
}  // namespace tessel::gstreamer
