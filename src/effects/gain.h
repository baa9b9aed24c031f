// Gain effect: a linear gain that ramps to its new value over one block.
// Built by build_effect, run by process_effect_block.
#pragma once

#include "effects/param_cell.h"

namespace tessel {

struct GainEffect {
    ParamCellPtr gain;
    float current_gain = 1.0f;
};

// real-time: touches the first 2048 samples (1024 stereo frames).
void gain_process(GainEffect& fx, float* block);

}  // namespace tessel
