// Split-band de-esser: a fourth-order low-pass divides each channel, only the high band is compressed.
// Built by build_effect, run by process_effect_block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "effects/biquad.h"
#include "effects/param_cell.h"

namespace tessel {

struct DeEsserEffect {
    ParamCellPtr frequency, threshold_db, ratio;
    BiquadCoeffs coeffs;
    std::array<BiquadState, 4> stages;  // left: 0, 1; right: 2, 3
    float designed_frequency = 0.0f;
    std::array<float, 2> envelope{};
    std::uint32_t sample_rate = 48000;
};

DeEsserEffect make_de_esser(ParamCellPtr frequency, ParamCellPtr threshold_db, ParamCellPtr ratio,
                            std::uint32_t sample_rate);

// real-time: processes `frames` stereo frames in place.
void de_esser_process(DeEsserEffect& fx, float* block, std::size_t frames);

}  // namespace tessel
