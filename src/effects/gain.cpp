// Gain ramp: frame 0 is one step from the previous gain, frame 1023 reaches the target.
// Called by process_effect_block on the sink thread.
#include "effects/gain.h"

#include <cmath>

#include "effects/block.h"
#include "effects/ramp.h"

namespace tessel {

// real-time
void gain_process(GainEffect& fx, float* block) {
    const float target = fx.gain->load();
    const float previous = fx.current_gain;
    if (std::fabs(previous - target) < 1e-7f) {
        for (std::size_t i = 0; i < STEREO_BLOCK_SAMPLES; ++i) block[i] *= target;
    } else {
        ramp_stereo_block(block, previous, target);
    }
    fx.current_gain = target;
}

}  // namespace tessel
