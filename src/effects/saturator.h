// Saturator: a soft clipper (Pade form of tanh) bounded by a ceiling, with a drive gain.
// Built by build_effect, run by process_effect_block.
#pragma once

#include "effects/param_cell.h"

namespace tessel {

struct SaturatorEffect {
    ParamCellPtr ceiling, drive;
};

// real-time: touches the first 2048 samples; the output never leaves -ceiling..ceiling.
void saturator_process(SaturatorEffect& fx, float* block);

}  // namespace tessel
