// Mute effect: fades out over one block when muted, then writes silence; fades back in on unmute.
// Also the placeholder of plug-in nodes that pass through (flag clear) or stay silent (flag set).
#pragma once

#include "effects/param_cell.h"

namespace tessel {

struct MuteEffect {
    FlagCellPtr muted;
    float fade_gain = 1.0f;
};

// real-time: touches the first 2048 samples.
void mute_process(MuteEffect& fx, float* block);

}  // namespace tessel
