// Element queue: capacity and the producer's view of it, order across the wrap, and a failed push leaving the value
// with the caller.
#include "core/spsc_queue.h"

#include <gtest/gtest.h>

#include <memory>

namespace tessel {
namespace {

TEST(SpscQueue, FullPushFailsAndKeepsTheValue) {
    auto [prod, cons] = new_spsc_queue<std::unique_ptr<int>>(2);
    for (int round = 0; round < 5; ++round) {
        auto a = std::make_unique<int>(round * 10);
        auto b = std::make_unique<int>(round * 10 + 1);
        auto c = std::make_unique<int>(round * 10 + 2);
        EXPECT_TRUE(prod.has_room());
        ASSERT_TRUE(prod.try_push(a));
        EXPECT_TRUE(prod.has_room());
        ASSERT_TRUE(prod.try_push(b));
        EXPECT_FALSE(prod.has_room());
        EXPECT_FALSE(prod.try_push(c));
        ASSERT_TRUE(c);
        EXPECT_EQ(*c, round * 10 + 2);
        EXPECT_EQ(**cons.try_pop(), round * 10);
        EXPECT_EQ(**cons.try_pop(), round * 10 + 1);
        EXPECT_FALSE(cons.try_pop().has_value());
    }
}

TEST(SpscQueue, ElementsLeftInsideAreReleasedWithTheQueue) {
    auto cell = std::make_shared<int>(7);
    {
        auto [prod, cons] = new_spsc_queue<std::shared_ptr<int>>(4);
        prod.try_push(std::shared_ptr<int>(cell));
        EXPECT_EQ(cell.use_count(), 2);
    }
    EXPECT_EQ(cell.use_count(), 1);
}

}  // namespace
}  // namespace tessel
