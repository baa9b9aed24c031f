// Percentiles of the sink threads' block processing time, read off the audio path from the histogram the sink
// loops keep (rt/sink_block_cost.h). Benchmarks and the statistics readers take two snapshots and compare them.
#pragma once

#include <array>
#include <cstdint>

#include "engine/rt/sink_block_cost.h"

namespace tessel {

// The block-cost record at one moment: one relaxed load per cell, taken by any thread.
struct BlockCostSnapshot {
    std::uint64_t blocks = 0;
    std::uint64_t over_budget_blocks = 0;
    std::uint64_t max_cpu_ns = 0;  // since the process started
    std::array<std::uint64_t, BLOCK_COST_BUCKETS> histogram{};
};
BlockCostSnapshot snapshot_block_cost();

// Block processing time between two snapshots. Each percentile is the upper edge of the histogram bucket that
// holds it, so it overstates by at most a quarter; all 0 when no block ran.
struct BlockCostPercentiles {
    std::uint64_t blocks = 0;
    std::uint64_t over_budget_blocks = 0;
    std::uint64_t p50_ns = 0, p99_ns = 0, p999_ns = 0, p9999_ns = 0, max_ns = 0;
};
BlockCostPercentiles block_cost_percentiles(const BlockCostSnapshot& before, const BlockCostSnapshot& after);

}  // namespace tessel
