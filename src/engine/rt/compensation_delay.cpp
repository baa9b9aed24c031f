// Compensation delay: a circular buffer that hands samples back L samples later.
// Runs once per block and edge on the sink thread.
#include "engine/rt/compensation_delay.h"

#include <algorithm>

namespace tessel {

CompensationDelay new_compensation_delay(std::size_t frames, std::size_t channels) {
    CompensationDelay d;
    d.ring.assign(frames * channels, 0.0f);
    d.scratch.assign(channels * 1024, 0.0f);
    return d;
}

// real-time: one pass over the samples, no allocation.
const float* CompensationDelay::pass(const float* samples, std::size_t n) {
    const std::size_t len = ring.size();
    const std::size_t count = std::min(n, scratch.size());
    for (std::size_t i = 0; i < count; ++i) {
        scratch[i] = ring[position];
        ring[position] = samples[i];
        if (++position == len) position = 0;
    }
    return scratch.data();
}

}  // namespace tessel
