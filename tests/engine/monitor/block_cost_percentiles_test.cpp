// The sink blocks' cost record: its quarter-octave buckets, the allocation-free note the sink loops make, and
// the percentiles read between two snapshots.
#include "engine/monitor/block_cost_percentiles.h"

#include <gtest/gtest.h>

#include "support/alloc_counter.h"

namespace tessel {
namespace {

// Checks the histogram from single values up to whole percentiles. Bucket edges are tested first,
// then the recording call against the shared record, then percentile reading on snapshots filled
// by hand, which keeps the expected ranks exact. Percentiles are reported as the end of the bucket
// they fall in, so expectations go through the bucket functions instead of raw nanoseconds.
TEST(BlockCost, BucketsAreAtMostAQuarterWideAndEndPastWhatTheyHold) {
    for (std::uint64_t ns : {0ull, 3ull, 4ull, 7ull, 8ull, 1000ull, 21'333'333ull, 123'456'789ull, 999'999'999'999ull}) {
        const std::size_t b = block_cost_bucket(ns);
        ASSERT_LT(b, BLOCK_COST_BUCKETS);
        EXPECT_GT(block_cost_bucket_end(b), ns) << ns;
        if (b > 0) EXPECT_LE(block_cost_bucket_end(b - 1), ns) << ns;
        // At 8 ns the end may be at most 1.25 * 8 + 1 = 11.
        if (ns >= 8) EXPECT_LE(double(block_cost_bucket_end(b)), 1.25 * double(ns) + 1) << ns;
    }
    // The largest 64-bit value must land in the last bucket, not index past the histogram.
    EXPECT_EQ(block_cost_bucket(~0ull), BLOCK_COST_BUCKETS - 1);
}

TEST(BlockCost, NotingABlockAllocatesNothing) {
    // Taken before the allocation scope opens, so only the noting loop runs inside it up to the
    // count check.
    const auto before = snapshot_block_cost();
    test::AllocationScope scope;
    for (int i = 0; i < 100; ++i) note_sink_block_cost(50'000, 21'333'333);
    EXPECT_EQ(scope.count(), 0u);
    const auto p = block_cost_percentiles(before, snapshot_block_cost());
    EXPECT_EQ(p.blocks, 100u);
    EXPECT_EQ(p.over_budget_blocks, 0u);
}

TEST(BlockCost, PercentilesBetweenTwoSnapshots) {
    BlockCostSnapshot before, after;
    before.histogram[block_cost_bucket(100'000)] = 500;  // blocks before the first snapshot count no more
    after = before;
    after.histogram[block_cost_bucket(100'000)] += 9890;
    after.histogram[block_cost_bucket(1'000'000)] += 99;
    after.histogram[block_cost_bucket(30'000'000)] += 10;
    after.histogram[block_cost_bucket(90'000'000)] += 1;
    after.over_budget_blocks = 11;
    // Running totals of the difference are 9890, 9989, 9999 and 10000, so ranks 9900, 9990 and
    // 9999 fall in the 1 ms, 30 ms and 30 ms buckets; only the maximum reaches 90 ms.
    const auto p = block_cost_percentiles(before, after);
    EXPECT_EQ(p.blocks, 10'000u);
    EXPECT_EQ(p.over_budget_blocks, 11u);
    EXPECT_EQ(p.p50_ns, block_cost_bucket_end(block_cost_bucket(100'000)));
    EXPECT_EQ(p.p99_ns, block_cost_bucket_end(block_cost_bucket(1'000'000)));
    EXPECT_EQ(p.p999_ns, block_cost_bucket_end(block_cost_bucket(30'000'000)));
    EXPECT_EQ(p.p9999_ns, block_cost_bucket_end(block_cost_bucket(30'000'000)));
    EXPECT_EQ(p.max_ns, block_cost_bucket_end(block_cost_bucket(90'000'000)));

    // Equal snapshots leave no blocks between them, and the percentiles then read 0.
    const auto none = block_cost_percentiles(after, after);
    EXPECT_EQ(none.blocks, 0u);
    EXPECT_EQ(none.p50_ns, 0u);
    EXPECT_EQ(none.max_ns, 0u);
}

}  // namespace
}  // namespace tessel
