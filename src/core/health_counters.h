// The process-wide health counters of the audio path and the live speaker-stream count.
// Real-time code adds what it loses, invents or runs late; the watchdog reads them once a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

struct PipelineHealthCounters {
    std::atomic<std::uint64_t> OUTPUT_UNDERRUN_SAMPLES{0};
    std::atomic<std::uint64_t> CAPTURE_RING_OVERRUN_SAMPLES{0};
    std::atomic<std::uint64_t> NET_RING_OVERRUN_SAMPLES{0};
    std::atomic<std::uint64_t> TAP_RING_OVERRUN_SAMPLES{0};
    std::atomic<std::uint64_t> SPEAKER_RING_OVERRUN_SAMPLES{0};
    std::atomic<std::uint64_t> SOURCE_TRIM_DROPPED_SAMPLES{0};
    std::atomic<std::uint64_t> STAGING_OVERRUN_SAMPLES{0};
    std::atomic<std::uint64_t> CLOCK_LATE_BLOCKS{0};
    std::atomic<std::uint64_t> CLOCK_LATE_MAX_US{0};
    std::atomic<std::uint64_t> STREAM_ERRORS{0};
    std::atomic<std::uint64_t> OFFLOAD_STARVED_SAMPLES{0};
    std::atomic<std::uint64_t> OFFLOAD_RESYNC_DROPPED_SAMPLES{0};
    std::atomic<std::uint64_t> OFFLOAD_RING_OVERRUN_SAMPLES{0};
};

// The thirteen counters for the whole process; never reset (only CLOCK_LATE_MAX_US, by the watchdog).
inline PipelineHealthCounters pipeline_health;

// Open platform speaker streams; raised when one opens, lowered when its speaker output goes away.
inline std::atomic<std::int64_t> LIVE_SPEAKER_STREAMS{0};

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

// real-time: raises CLOCK_LATE_MAX_US to `late_us` when that is larger (compare-exchange loop).
inline void raise_clock_late_max_us(std::uint64_t late_us) {
    auto& cell = pipeline_health.CLOCK_LATE_MAX_US;
    std::uint64_t seen = cell.load(std::memory_order_relaxed);
    while (late_us > seen && !cell.compare_exchange_weak(seen, late_us, std::memory_order_relaxed)) {
    }
}

// The thirteen counters by name, in declaration order, each one atomic load.
std::vector<std::pair<std::string_view, std::uint64_t>> snapshot_health_counters();

}  // namespace tessel
