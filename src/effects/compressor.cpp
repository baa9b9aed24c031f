// Compressor kernel: peak envelope with attack/release, quadratic soft knee, per-frame gain.
// Called by process_effect_block on the sink thread.
#include "effects/compressor.h"

#include <cmath>

#include "effects/detector.h"
#include "effects/fast_math.h"
#include "effects/level_conversions.h"

namespace tessel {

// real-time
void compressor_process(CompressorEffect& fx, float* block, std::size_t frames, const float* sidechain,
                        std::size_t sidechain_length) {
    const float threshold = fx.threshold_db->load();
    const float makeup = std::pow(10.0f, fx.makeup_db->load() / 20.0f);
    const float attack = one_pole_coeff(at_least(fx.attack_ms->load(), 0.01f), fx.sample_rate);
    const float release = one_pole_coeff(at_least(fx.release_ms->load(), 0.1f), fx.sample_rate);
    const float knee = at_least(fx.knee_db->load(), 0.0f);
    const float slope = 1.0f - 1.0f / at_least(fx.ratio->load(), 1.0f);
    const float half_knee = knee / 2.0f;
    const float inv_two_knee = knee > 0.0f ? 1.0f / (2.0f * knee) : 0.0f;
    const float* detector = detector_input(block, frames, sidechain, sidechain_length);
    float smallest = 1.0f;
    float envelope = fx.envelope;
    for (std::size_t i = 0; i < frames; ++i) {
        const float peak = frame_peak(detector, i);
        envelope += (envelope < peak ? attack : release) * (peak - envelope);
        const float level = envelope < 1e-6f ? -120.0f : fast_lin_to_db(envelope);
        const float over = level - threshold;
        // Branch-free: the quadratic knee inside (-knee/2, knee/2), the straight line above it, 0 below.
        const float t = over + half_knee;
        const float curved = knee > 0.0f ? slope * t * t * inv_two_knee : 0.0f;
        const float below = over > -half_knee ? curved : 0.0f;
        const float reduction = over >= half_knee ? slope * over : below;
        const float g = fast_db_to_lin(-reduction);
        const float applied = makeup * g;
        block[2 * i] *= applied;
        block[2 * i + 1] *= applied;
        if (g < smallest) smallest = g;
    }
    fx.envelope = envelope;
    fx.gain_reduction->store(smallest);
}

}  // namespace tessel
