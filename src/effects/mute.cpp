// One-block linear mute fades; an open unmuted instance leaves the block bit-identical.
// Called by process_effect_block on the sink thread.
#include "effects/mute.h"

#include <algorithm>

#include "effects/block.h"
#include "effects/ramp.h"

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
    ramp_stereo_block(block, f, target);
    fx.fade_gain = target;
}

}  // namespace tessel
