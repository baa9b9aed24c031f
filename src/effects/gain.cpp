// Gain ramp: frame 0 is one step from the previous gain, frame 1023 reaches the target.
// Called by process_effect_block on the sink thread.
#include "effects/gain.h"

#include <cmath>

#include "effects/block.h"

namespace tessel {

// real-time
void gain_process(GainEffect& fx, float* block) {
    const float target = fx.gain->load();
    const float previous = fx.current_gain;
    if (std::fabs(previous - target) < 1e-7f) {
        for (std::size_t i = 0; i < STEREO_BLOCK_SAMPLES; ++i) block[i] *= target;
    } else {
        const float step = (target - previous) * (1.0f / static_cast<float>(BLOCK_FRAMES));
        float g = previous;
        for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
            g += step;
            block[2 * k] *= g;
            block[2 * k + 1] *= g;
        }
    }
    fx.current_gain = target;
}

}  // namespace tessel
