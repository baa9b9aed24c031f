// The counter snapshot the watchdog takes once a second.
// Names are the counters' own, listed in declaration order.
#include "core/health_counters.h"

namespace tessel {

// Copies the process-wide counters into a vector of name and value pairs, one relaxed load after
// another. Writers may carry on meanwhile, so the values need not belong to one instant. The names
// view string literals and stay valid after the call; building the vector allocates, which makes
// this unfit for real-time threads.
std::vector<std::pair<std::string_view, std::uint64_t>> snapshot_health_counters() {
    auto& h = pipeline_health;
    // Relaxed order is enough, since each counter is read for its own value alone.
    auto v = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    return {
        {"OUTPUT_UNDERRUN_SAMPLES", v(h.OUTPUT_UNDERRUN_SAMPLES)},
        {"CAPTURE_RING_OVERRUN_SAMPLES", v(h.CAPTURE_RING_OVERRUN_SAMPLES)},
        {"NET_RING_OVERRUN_SAMPLES", v(h.NET_RING_OVERRUN_SAMPLES)},
        {"TAP_RING_OVERRUN_SAMPLES", v(h.TAP_RING_OVERRUN_SAMPLES)},
        {"SPEAKER_RING_OVERRUN_SAMPLES", v(h.SPEAKER_RING_OVERRUN_SAMPLES)},
        {"SOURCE_TRIM_DROPPED_SAMPLES", v(h.SOURCE_TRIM_DROPPED_SAMPLES)},
        {"STAGING_OVERRUN_SAMPLES", v(h.STAGING_OVERRUN_SAMPLES)},
        {"CLOCK_LATE_BLOCKS", v(h.CLOCK_LATE_BLOCKS)},
        {"CLOCK_LATE_MAX_US", v(h.CLOCK_LATE_MAX_US)},
        {"STREAM_ERRORS", v(h.STREAM_ERRORS)},
        {"OFFLOAD_STARVED_SAMPLES", v(h.OFFLOAD_STARVED_SAMPLES)},
        {"OFFLOAD_RESYNC_DROPPED_SAMPLES", v(h.OFFLOAD_RESYNC_DROPPED_SAMPLES)},
        {"OFFLOAD_RING_OVERRUN_SAMPLES", v(h.OFFLOAD_RING_OVERRUN_SAMPLES)},
    };
}

}  // namespace tessel
