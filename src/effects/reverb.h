// Algorithmic stereo reverb (eight damped combs and four all-passes per channel, width cross-mix).
// Built by build_effect through init_effect_state, run by process_effect_block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/param_cell.h"

namespace tessel {

struct ReverbComb {
    std::vector<float> line;
    std::size_t pos = 0;
    float store = 0.0f;
};

struct ReverbAllpass {
    std::vector<float> line;
    std::size_t pos = 0;
};

struct ReverbEffect {
    ParamCellPtr room_size, damping, width, mix;
    std::array<std::array<ReverbComb, 8>, 2> combs;        // [channel][comb]
    std::array<std::array<ReverbAllpass, 4>, 2> allpasses;  // [channel][all-pass]
};

// Makes the 24 lines, tuned at 44.1 kHz and scaled to the sample rate, and stores the cells.
void init_effect_state(ReverbEffect& fx, ParamCellPtr room_size, ParamCellPtr damping, ParamCellPtr width,
                       ParamCellPtr mix, std::uint32_t sample_rate);

// real-time: processes `frames` stereo frames in place.
void reverb_process(ReverbEffect& fx, float* block, std::size_t frames);

}  // namespace tessel
