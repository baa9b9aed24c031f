// The one-block linear ramp shared by the gain and mute effects: frame 0 is one step from the start,
// frame 1023 reaches the end (up to the float error of repeated addition).
#pragma once

#include "effects/block.h"

namespace tessel {

// real-time: multiplies both samples of each of the 1024 stereo frames by the running gain.
inline void ramp_stereo_block(float* block, float from, float to) {
    const float step = (to - from) * (1.0f / static_cast<float>(BLOCK_FRAMES));
    float g = from;
    for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
        g += step;
        block[2 * k] *= g;
        block[2 * k + 1] *= g;
    }
}

}  // namespace tessel
