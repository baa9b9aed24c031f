// Runs one effect instance over one block in place: the dispatcher over every EffectKind arm.
// Called by the plan runner on the sink thread for every instance whose bypass flag is clear.
#pragma once

#include <cstddef>

#include "effects/effect_kind.h"

namespace tessel {

// real-time: `block` holds channels x 1024 interleaved samples (stereo for most arms, at least 2048;
// at least 1024 for meters and scope taps); `sidechain` (may be null) feeds the compressor and gate detectors.
void process_effect_block(EffectKind& effect, float* block, std::size_t length, const float* sidechain = nullptr,
                          std::size_t sidechain_length = 0);

}  // namespace tessel
