// One-block linear mute fades; an open unmuted instance leaves the block bit-identical.
// Called by process_effect_block on the sink thread.
#include "effects/mute.h"

#include <algorithm>

#include "effects/block.h"

namespace tessel {

// real-time
void mute_process(MuteEffect& fx, float* block) {
    const float target = fx.muted->load() ? 0.0f : 1.0f;
    const float f = fx.fade_gain;
    if (target > 0.0f && f >= 1.0f) return;
    if (f <= 0.0f && target <= 0.0f) {
        std::fill(block, block + STEREO_BLOCK_SAMPLES, 0.0f);
        return;
    }
    const float step = (target - f) * (1.0f / static_cast<float>(BLOCK_FRAMES));
    float g = f;
    for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
        g += step;
        block[2 * k] *= g;
        block[2 * k + 1] *= g;
    }
    fx.fade_gain = target;
}

}  // namespace tessel
