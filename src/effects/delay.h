// Stereo feedback delay (echo) with a shared delay time that glides to a new setting.
// Built by build_effect, run by process_effect_block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/param_cell.h"

namespace tessel {

struct DelayEffect {
    ParamCellPtr time_ms, feedback, mix;
    std::vector<float> buffer;  // 2 x F samples, F = 2 s of frames
    std::size_t write_index = 0;
    float delay_frames = 0.0f;
    std::uint32_t sample_rate = 48000;
};

DelayEffect make_delay(ParamCellPtr time_ms, ParamCellPtr feedback, ParamCellPtr mix, std::uint32_t sample_rate);

// real-time: processes `frames` stereo frames in place.
void delay_process(DelayEffect& fx, float* block, std::size_t frames);

}  // namespace tessel
