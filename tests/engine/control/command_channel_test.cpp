// Tests of the audio command channel: order, closing, and messages handed back when the receiver is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/control/command_channel.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(CommandChannel, DeliversMessagesFromManySendersInArrivalOrderPerSender) {
    auto [tx, rx] = make_command_channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each thread captures its own copy of the sender, so the four producers share one queue.
        // An empty result from send means the message was accepted.
        producers.emplace_back([sender = tx, p] {
            for (int i = 0; i < 1000; ++i) EXPECT_FALSE(sender.send({p, i}).has_value());
        });
    }
    // next[p] is the number expected next from producer p. Messages of different producers may
    // interleave freely, but a lost, repeated or swapped one breaks its own producer's count.
    std::vector<int> next(4, 0);
    for (int n = 0; n < 4000; ++n) {
        auto message = rx.receive();
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->second, next[message->first]++);
    }
    for (auto& t : producers) t.join();
}

TEST(CommandChannel, ReceiveEndsOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
    auto [tx, rx] = make_command_channel<int>();
    auto clone = tx;
    tx.send(1);
    // Assigning an empty sender drops this handle. The clone still holds the channel open, so 2
    // can follow.
    tx = CommandSender<int>();
    clone.send(2);
    clone = CommandSender<int>();
    EXPECT_EQ(rx.receive(), 1);
    EXPECT_EQ(rx.receive(), 2);
    EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(CommandChannel, SendAfterTheReceiverIsDroppedHandsTheMessageBack) {
    auto [tx, rx] = make_command_channel<std::unique_ptr<int>>();
    rx.close();
    auto back = tx.send(std::make_unique<int>(7));
    ASSERT_TRUE(back.has_value());
    // The first star opens the optional, the second the unique_ptr inside it.
    EXPECT_EQ(**back, 7);
}

TEST(CommandChannel, ClosingTheReceiverReleasesQueuedMessages) {
    auto [tx, rx] = make_command_channel<std::shared_ptr<int>>();
    auto payload = std::make_shared<int>(1);
    tx.send(payload);
    // The two owners are the test and the queued copy.
    EXPECT_EQ(payload.use_count(), 2);
    rx.close();
    EXPECT_EQ(payload.use_count(), 1);
}

}  // namespace
}  // namespace tessel
