// The sink threads' block cost, process-wide: measured by the block loops (sink_loops.cpp), read by the
// speaker tests, the real-time load benchmark and the block-cost percentiles (monitor/block_cost_percentiles.h).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tessel {

// Block times go into quarter-octave buckets: bucket 4k + q holds [(4 + q) << (k - 2), (5 + q) << (k - 2)) ns
// for k >= 2 (so a bucket is at most 25 % wide), buckets 0 to 3 hold 0 to 3 ns, the last one everything above.
inline constexpr std::size_t BLOCK_COST_BUCKETS = 4 * 40;

// What the sink threads' own work costs: the processor time each block took (run and delivery, time the thread
// spent preempted not counted) against its budget, the block's length in real time. A block over its budget is
// lateness of our own; a block that is late only because its thread woke late (CLOCK_LATE_BLOCKS) is the
// machine's. The histogram is the lock-free record the percentiles are read from. Never reset.
struct SinkBlockCost {
    std::atomic<std::uint64_t> BLOCKS{0};
    std::atomic<std::uint64_t> OVER_BUDGET_BLOCKS{0};
    std::atomic<std::uint64_t> MAX_CPU_NS{0};
    std::array<std::atomic<std::uint64_t>, BLOCK_COST_BUCKETS> HISTOGRAM{};
};
inline SinkBlockCost sink_block_cost;

// real-time: the histogram bucket of a block that took `ns`.
constexpr std::size_t block_cost_bucket(std::uint64_t ns) {
    if (ns < 4) return std::size_t(ns);
    const unsigned top = unsigned(std::bit_width(ns)) - 1;  // 2 or more
    const std::size_t quarter = std::size_t((ns >> (top - 2)) & 3);
    return std::min<std::size_t>(std::size_t(top) * 4 + quarter, BLOCK_COST_BUCKETS - 1);
}

// The first time (ns) past a bucket: its upper edge.
constexpr std::uint64_t block_cost_bucket_end(std::size_t bucket) {
    if (bucket < 8) return std::min<std::uint64_t>(bucket + 1, 4);  // 4 to 7 stay empty
    const unsigned top = unsigned(bucket / 4);
    return (std::uint64_t(5 + bucket % 4)) << (top - 2);
}

// real-time: counts one block that took `cpu_ns` of processor time against `budget_ns`.
inline void note_sink_block_cost(std::uint64_t cpu_ns, std::uint64_t budget_ns) {
    sink_block_cost.BLOCKS.fetch_add(1, std::memory_order_relaxed);
    if (cpu_ns > budget_ns) sink_block_cost.OVER_BUDGET_BLOCKS.fetch_add(1, std::memory_order_relaxed);
    sink_block_cost.HISTOGRAM[block_cost_bucket(cpu_ns)].fetch_add(1, std::memory_order_relaxed);
    auto& cell = sink_block_cost.MAX_CPU_NS;
    std::uint64_t seen = cell.load(std::memory_order_relaxed);
    while (cpu_ns > seen && !cell.compare_exchange_weak(seen, cpu_ns, std::memory_order_relaxed)) {
    }
}

}  // namespace tessel
