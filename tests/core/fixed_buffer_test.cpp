// The fixed buffer the block path runs on: it never grows past the capacity it was made with, whatever the block
// path asks, and nothing it does after construction allocates.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/fixed_buffer.h"
#include "support/alloc_counter.h"

namespace tessel {
namespace {

std::vector<float> samples_of(const FixedBuffer& b) { return {b.begin(), b.end()}; }

TEST(FixedBuffer, StaysWithinItsCapacity) {
    FixedBuffer b;
    b.reserve(6);
    ASSERT_TRUE(b.empty());
    ASSERT_EQ(b.capacity(), 6u);
    const std::vector<float> ramp{1, 2, 3, 4, 5, 6, 7, 8};

    std::uint64_t allocations = 0;
    {
        test::AllocationScope scope;
        EXPECT_EQ(b.append(std::span<const float>(ramp.data(), 4)), 4u);
        EXPECT_EQ(b.append(ramp), 2u);  // only what fits
        EXPECT_EQ(b.append(ramp), 0u);
        b.erase_front(2);
        b.resize(10, -1.0f);  // clamped: two new samples of -1
        b.erase_front(100);   // more than it holds: empties it
        b.resize(3, 0.5f);
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(b.capacity(), 6u);
    EXPECT_EQ(samples_of(b), (std::vector<float>{0.5f, 0.5f, 0.5f}));
}

TEST(FixedBuffer, EditsKeepTheSamplesInOrder) {
    struct Case {
        const char* what;
        std::size_t erase, resize;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"erase from the front", 2, 4, {3, 4, 5, 0}},
        {"erase all but one", 4, 1, {5}},
        {"shrink keeps the head", 0, 2, {1, 2}},
        {"grow within capacity fills", 0, 7, {1, 2, 3, 4, 5, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixedBuffer b;
        b.reserve(7);
        const std::vector<float> five{1, 2, 3, 4, 5};
        b.append(five);
        b.erase_front(c.erase);
        b.resize(c.resize);
        EXPECT_EQ(samples_of(b), c.expected);
    }
}

TEST(FixedBuffer, CopiesAreDeepAndMovesAndSwapsTakeTheStorage) {
    FixedBuffer a(4, 1.0f);
    FixedBuffer copy = a;
    copy[0] = 9.0f;
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(copy.capacity(), 4u);
    EXPECT_FALSE(a == copy);

    const float* storage = a.data();
    FixedBuffer other(2, 3.0f);
    std::uint64_t allocations = 0;
    {
        test::AllocationScope scope;
        std::swap(a, other);  // the sink thread swaps a carried reading on like this
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(other.data(), storage);
    EXPECT_EQ(samples_of(a), (std::vector<float>{3, 3}));
    FixedBuffer moved = std::move(other);
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(other.capacity(), 0u);
    EXPECT_TRUE(other.empty());
}

}  // namespace
}  // namespace tessel
