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
