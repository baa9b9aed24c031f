// Sample ring and push rules: even-sample rounding, overrun counting, wrap at twice the capacity.
#include "core/sample_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tessel {
namespace {

struct PushCase {
    std::size_t capacity;
    std::size_t prefill;
    std::size_t push;
    std::size_t written;
    std::uint64_t overrun;
};

TEST(SampleRing, PushWritesWholeFramesAndCountsTheRest) {
    const PushCase cases[] = {
        {8, 5, 5, 2, 3},   // 3 free: 2 written, 3 counted
        {8, 0, 3, 2, 1},   // odd push into an empty ring
        {8, 8, 4, 0, 4},   // full ring
        {8, 0, 0, 0, 0},   // empty slice
        {1001, 0, 1024, 1000, 24},
    };
    for (const auto& c : cases) {
        auto [prod, cons] = new_sample_ring(c.capacity);
        std::vector<float> fill(c.prefill, 1.0f);
        ASSERT_EQ(prod.write(fill.data(), fill.size()), c.prefill);
        std::atomic<std::uint64_t> counter{0};
        std::vector<float> block(c.push, 2.0f);
        EXPECT_EQ(push_ring_samples(prod, block, counter), c.written) << c.capacity << "/" << c.push;
        EXPECT_EQ(counter.load(), c.overrun);
        EXPECT_EQ(cons.available(), c.prefill + c.written);
    }
}

TEST(SampleRing, WrapsPastTheEndAndReadsBackInOrder) {
    auto [prod, cons] = new_sample_ring(8);
    std::atomic<std::uint64_t> counter{0};
    float next = 0.0f, expect = 0.0f;
    // Move 100 pushes of 6 through a ring of 8 so the positions pass 2 x capacity many times.
    for (int round = 0; round < 100; ++round) {
        std::vector<float> block(6);
        for (auto& s : block) s = next++;
        ASSERT_EQ(push_ring_samples(prod, block, counter), 6u);
        std::vector<float> out(6);
        ASSERT_EQ(cons.read(out.data(), out.size()), 6u);
        for (float s : out) EXPECT_EQ(s, expect++);
    }
    EXPECT_EQ(counter.load(), 0u);
}

TEST(SampleRing, FullAndEmptyDifferWithoutSpareSlot) {
    auto [prod, cons] = new_sample_ring(4);
    float in[4] = {1, 2, 3, 4};
    EXPECT_EQ(prod.write(in, 4), 4u);
    EXPECT_EQ(prod.free_space(), 0u);
    EXPECT_EQ(cons.available(), 4u);
    EXPECT_EQ(cons.skip(3), 3u);
    float out[1];
    EXPECT_EQ(cons.read(out, 1), 1u);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(cons.available(), 0u);
    cons.discard_all();
    EXPECT_EQ(prod.free_space(), 4u);
}

TEST(SampleRing, EndsKnowWhenTheOtherIsGone) {
    auto [prod, cons] = new_sample_ring(4);
    EXPECT_TRUE(prod.consumer_alive());
    cons.release();
    EXPECT_FALSE(prod.consumer_alive());
    float in[2] = {1, 2};
    EXPECT_EQ(prod.write(in, 2), 2u);  // writing into an orphaned ring is harmless
}

}  // namespace
}  // namespace tessel
