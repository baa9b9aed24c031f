// Block-cost snapshots and the percentiles between two of them.
#include "engine/monitor/block_cost_percentiles.h"

namespace tessel {

BlockCostSnapshot snapshot_block_cost() {
    BlockCostSnapshot s;
    s.blocks = sink_block_cost.BLOCKS.load(std::memory_order_relaxed);
    s.over_budget_blocks = sink_block_cost.OVER_BUDGET_BLOCKS.load(std::memory_order_relaxed);
    s.max_cpu_ns = sink_block_cost.MAX_CPU_NS.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < BLOCK_COST_BUCKETS; ++i)
        s.histogram[i] = sink_block_cost.HISTOGRAM[i].load(std::memory_order_relaxed);
    return s;
}

BlockCostPercentiles block_cost_percentiles(const BlockCostSnapshot& before, const BlockCostSnapshot& after) {
    std::array<std::uint64_t, BLOCK_COST_BUCKETS> counts{};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < BLOCK_COST_BUCKETS; ++i) {
        // The cells are read one by one while blocks go on: a later snapshot never holds less.
        counts[i] = after.histogram[i] > before.histogram[i] ? after.histogram[i] - before.histogram[i] : 0;
        total += counts[i];
    }
    BlockCostPercentiles p;
    p.over_budget_blocks =
        after.over_budget_blocks > before.over_budget_blocks ? after.over_budget_blocks - before.over_budget_blocks : 0;
    p.blocks = total;
    if (total == 0) return p;
    // The end of the first bucket by which parts/of of the blocks have been counted (the rank rounded up).
    auto at = [&](std::uint64_t parts, std::uint64_t of) {
        const std::uint64_t rank = (total * parts + of - 1) / of;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < BLOCK_COST_BUCKETS; ++i) {
            seen += counts[i];
            if (seen >= rank && counts[i] > 0) return block_cost_bucket_end(i);
        }
        return block_cost_bucket_end(BLOCK_COST_BUCKETS - 1);
    };
    p.p50_ns = at(50, 100);
    p.p99_ns = at(99, 100);
    p.p999_ns = at(999, 1000);
    p.p9999_ns = at(9999, 10000);
    std::size_t last = BLOCK_COST_BUCKETS - 1;
    while (counts[last] == 0) --last;
    p.max_ns = block_cost_bucket_end(last);
    return p;
}

}  // namespace tessel
