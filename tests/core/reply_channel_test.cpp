// Tests of the single-use reply channel that audio commands and plug-in main-thread jobs carry: the one value,
// a sender dropped unsent, the deadline and the late reply.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/reply_channel.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(ReplyChannel, DeliversTheOneValue) {
    auto [tx, rx] = make_reply_channel<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("ok")); });
    auto got = rx.wait_until(std::chrono::steady_clock::now() + 5s);
    t.join();
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "ok");
}

TEST(ReplyChannel, DroppedSenderIsALostReplyNotATimeOut) {
    auto [tx, rx] = make_reply_channel<int>();
    const auto start = std::chrono::steady_clock::now();
    { auto dropped = std::move(tx); }
    auto got = rx.wait_until(start + 60s);
    ASSERT_TRUE(std::holds_alternative<ReplyFailure>(got));
    EXPECT_EQ(std::get<ReplyFailure>(got), ReplyFailure::Lost);
    // At once, not at the deadline a minute away (10 s: room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ReplyChannel, DeadlineWithoutReplyIsATimeOutAndALateReplyIsDropped) {
    auto [tx, rx] = make_reply_channel<std::shared_ptr<int>>();
    auto got = rx.wait_until(std::chrono::steady_clock::now() + 20ms);
    ASSERT_TRUE(std::holds_alternative<ReplyFailure>(got));
    EXPECT_EQ(std::get<ReplyFailure>(got), ReplyFailure::TimedOut);
    { auto gone = std::move(rx); }
    auto late = std::make_shared<int>(3);
    EXPECT_FALSE(tx.send(late));
    EXPECT_EQ(late.use_count(), 1);
}

}  // namespace
}  // namespace tessel
