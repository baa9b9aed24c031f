// The jitter-buffer settings of an incoming-stream registry, copied into every source that attaches to it.
// The LAN receiver uses LAN_STREAM_JITTER at 48 kHz (WebRTC sessions have their own, in src/rtc); speech streams use
// TTS_STREAM_JITTER at 24 kHz.
#pragma once

#include <cstdint>
#include <optional>

namespace tessel {

// All counts are samples at the registry's source rate.
struct StreamJitterSettings {
    std::optional<std::uint64_t> trim_threshold;  // absent: max(2 x target, trim_headroom + target)
    std::uint64_t ring_capacity = 0;
    std::uint64_t initial_target = 0;
    std::uint64_t minimum_target = 0;
    std::uint64_t maximum_target = 0;
    std::uint64_t growth_base = 0;   // growth = growth_base + 1024 x underrun blocks ...
    std::uint64_t growth_cap = 0;    // ... at most this much per step; also the jump that resets the smoothed level
    std::uint64_t shrink_step = 0;   // largest decrease per window
    std::uint64_t shrink_margin = 0; // headroom above the needed input before shrinking
    std::uint64_t trim_headroom = 0;
    double dead_band = 0.0;          // no drift correction this close to the target
    std::uint32_t window = 0;        // blocks over which the minimum level is watched before shrinking
};

inline const StreamJitterSettings LAN_STREAM_JITTER{std::nullopt, 96000, 2880, 1920, 19200, 480, 4800, 240, 960,
                                                    20480, 240.0, 1440};
inline const StreamJitterSettings TTS_STREAM_JITTER{2880, 24000, 720, 480, 2880, 240, 960, 120, 480,
                                                    1920, 120.0, 240};

}  // namespace tessel
