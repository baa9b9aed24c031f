// The (3,2) Pade soft clipper: exactly +-1 at u = +-3, slope 1 at 0. Called by process_effect_block.
#include "effects/saturator.h"

#include <algorithm>

#include "effects/block.h"
#include "effects/level_conversions.h"

namespace tessel {

// real-time
void saturator_process(SaturatorEffect& fx, float* block) {
    const float c = at_least(fx.ceiling->load(), 1e-6f);
    const float d = fx.drive->load();
    const float inv_c = 1.0f / c;
    for (std::size_t i = 0; i < STEREO_BLOCK_SAMPLES; ++i) {
        const float u = std::clamp(block[i] * d * inv_c, -3.0f, 3.0f);
        block[i] = (u * u + 27.0f) * u / (9.0f * u * u + 27.0f) * c;
    }
}

}  // namespace tessel
