// Feed-forward compressor with a soft knee and make-up gain; the louder channel (or the sidechain) drives it.
// Built by build_effect, run by process_effect_block; writes its deepest reduction to the gain-reduction cell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/param_cell.h"

namespace tessel {

struct CompressorEffect {
    ParamCellPtr threshold_db, ratio, attack_ms, release_ms, knee_db, makeup_db;
    ParamCellPtr gain_reduction;
    std::uint32_t sample_rate = 48000;
    float envelope = 0.0f;
};

// real-time: processes `frames` stereo frames in place; a sidechain of fewer than 2 x frames samples is ignored.
void compressor_process(CompressorEffect& fx, float* block, std::size_t frames, const float* sidechain,
                        std::size_t sidechain_length);

}  // namespace tessel
