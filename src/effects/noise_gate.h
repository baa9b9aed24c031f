// Noise gate with hold and a floor (range); the louder channel (or the sidechain) opens it.
// Built by build_effect, run by process_effect_block; writes its end-of-block gain to the gain-reduction cell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/param_cell.h"

namespace tessel {

struct NoiseGateEffect {
    ParamCellPtr threshold_db, range_db, attack_ms, hold_ms, release_ms;
    ParamCellPtr gain_reduction;
    std::uint32_t sample_rate = 48000;
    float envelope = 0.0f;
    float gain = 1.0f;
    std::uint32_t hold_remaining = 0;
};

// real-time: processes `frames` stereo frames in place.
void noise_gate_process(NoiseGateEffect& fx, float* block, std::size_t frames, const float* sidechain,
                        std::size_t sidechain_length);

}  // namespace tessel
