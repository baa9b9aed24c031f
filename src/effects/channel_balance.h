// Channel balance: independent linear gains for left and right, applied without smoothing.
// Built by build_effect, run by process_effect_block.
#pragma once

#include "effects/param_cell.h"

namespace tessel {

struct ChannelBalanceEffect {
    ParamCellPtr left_gain, right_gain;
};

// real-time: touches the first 2048 samples.
void channel_balance_process(ChannelBalanceEffect& fx, float* block);

}  // namespace tessel
