// The sink threads' block cost, process-wide: measured by the block loops (sink_loops.cpp), read by the
// speaker tests and the real-time load benchmark.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessel {

// What the sink threads' own work costs: the processor time each block took (run and delivery, time the thread
// spent preempted not counted) against its budget, the block's length in real time. A block over its budget is
// lateness of our own; a block that is late only because its thread woke late (CLOCK_LATE_BLOCKS) is the
// machine's. Read by tests and benchmarks; never reset.
struct SinkBlockCost {
    std::atomic<std::uint64_t> BLOCKS{0};
    std::atomic<std::uint64_t> OVER_BUDGET_BLOCKS{0};
    std::atomic<std::uint64_t> MAX_CPU_NS{0};
};
inline SinkBlockCost sink_block_cost;

// real-time: counts one block that took `cpu_ns` of processor time against `budget_ns`.
inline void note_sink_block_cost(std::uint64_t cpu_ns, std::uint64_t budget_ns) {
    sink_block_cost.BLOCKS.fetch_add(1, std::memory_order_relaxed);
    if (cpu_ns > budget_ns) sink_block_cost.OVER_BUDGET_BLOCKS.fetch_add(1, std::memory_order_relaxed);
    auto& cell = sink_block_cost.MAX_CPU_NS;
    std::uint64_t seen = cell.load(std::memory_order_relaxed);
    while (cpu_ns > seen && !cell.compare_exchange_weak(seen, cpu_ns, std::memory_order_relaxed)) {
    }
}

}  // namespace tessel
