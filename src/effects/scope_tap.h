// The most recent raw frames of a waveform or spectrum node: written by the sink thread (try-lock only),
// read by the meter tick for "audio://scope".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel {

inline constexpr std::size_t SCOPE_MAX_CHANNELS = 64;
inline constexpr std::size_t WAVEFORM_RING_FRAMES = 1024;
inline constexpr std::size_t SPECTRUM_RING_FRAMES = 4096;

struct ScopeRing {
    std::mutex lock;
    std::vector<float> buffer;  // SCOPE_MAX_CHANNELS x capacity_frames, interleaved `channels` per frame
    std::size_t capacity_frames = 0;
    std::size_t channels = 0;
    std::size_t write_frame = 0;
};

struct ScopeTap {
    std::string node_id;
    std::shared_ptr<ScopeRing> ring;
    std::uint32_t sample_rate = 0;
};

struct ScopeReadout {
    std::vector<float> samples;  // interleaved, oldest frame first
    std::size_t channels = 1;
};

std::shared_ptr<ScopeTap> new_scope_ring(const std::string& node_id, std::uint32_t sample_rate,
                                         std::size_t capacity_frames);

// real-time: tries the ring lock and skips this block when the reader holds it.
void scope_write(ScopeTap& tap, const float* block, std::size_t length);

// Meter-tick side: the whole ring, oldest frame first, and its channel count (1 before any block).
ScopeReadout read_waveform_ring(ScopeTap& tap);

}  // namespace tessel
