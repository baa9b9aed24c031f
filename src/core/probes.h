// The probes through which ring sources and outputs show their counters to the watchdog.
// Filled by the planner and the pipeline build; the counters are shared with the steps that update them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessel {

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline SharedCounter new_shared_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// The watchdog's view of one ring source.
struct SourceProbe {
    std::string name;
    std::string output_id;  // the output whose plan reads the source, as the running pipeline keys it
    std::optional<std::string> node_id;
    SharedCounter xrun_samples, stalled_samples, trimmed_samples, consumed_samples, ring_level;
    std::uint64_t channels = 0;
    std::uint64_t target_level = 0;  // frames
    // Present together for sources fed through the input broadcast.
    SharedCounter fed_samples, dropped_samples;
    std::uint32_t sample_rate = 0;
    // A steered source's reading speed (input frames read per nominal frame); absent for the others.
    std::shared_ptr<std::atomic<double>> read_speed;
};

// The speaker's shared cells the watchdog compares with the wall clock.
struct SpeakerDeviceCounters {
    SharedCounter requested_samples, read_samples, callbacks;
    std::shared_ptr<std::atomic<std::int64_t>> target_frames;
    std::uint64_t latency_frames = 0;
};

class RealtimeLog;  // core/realtime_log.h

// The watchdog's view of one output.
struct OutputProbe {
    std::string name;
    std::string output_id;  // the output the plan feeds, as the running pipeline keys it
    SharedCounter block_counter;
    std::shared_ptr<RealtimeLog> log;  // the plan's block-path log lines, which the watchdog writes
    std::uint64_t channels = 2;
    std::optional<SpeakerDeviceCounters> device;
    std::uint32_t sample_rate = 0;
};

}  // namespace tessel
