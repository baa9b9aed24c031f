// The delay line that lines up an edge with the slowest path into the same step (latency compensation).
// Made by the planner, run by block execution on the sink thread.
#pragma once

#include <cstddef>

#include "core/fixed_buffer.h"

namespace tessel {

struct CompensationDelay {
    FixedBuffer ring;     // delay frames x channels samples
    FixedBuffer scratch;  // channels x 1024 samples
    std::size_t position = 0;

    // real-time: passes the first min(n, scratch size) samples through the delay; the scratch holds the result.
    const float* pass(const float* samples, std::size_t n);
};

// A delay of `frames` frames for `channels` channels, zeroed.
CompensationDelay new_compensation_delay(std::size_t frames, std::size_t channels);

}  // namespace tessel
