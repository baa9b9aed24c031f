// De-esser kernel: per-channel high-band envelope (1 ms attack, 60 ms release) and downward compression.
// Called by process_effect_block on the sink thread.
#include "effects/de_esser.h"

#include <cmath>

#include "effects/fast_math.h"
#include "effects/level_conversions.h"

namespace tessel {

DeEsserEffect make_de_esser(ParamCellPtr frequency, ParamCellPtr threshold_db, ParamCellPtr ratio,
                            std::uint32_t sample_rate) {
    DeEsserEffect fx;
    fx.sample_rate = sample_rate;
    fx.designed_frequency = clamp_to(frequency->load(), 2000.0f, 16000.0f);
    fx.coeffs = design_lowpass(fx.designed_frequency, sample_rate);
    fx.frequency = std::move(frequency);
    fx.threshold_db = std::move(threshold_db);
    fx.ratio = std::move(ratio);
    return fx;
}

// real-time
void de_esser_process(DeEsserEffect& fx, float* block, std::size_t frames) {
    const float f = clamp_to(fx.frequency->load(), 2000.0f, 16000.0f);
    const float t = clamp_to(fx.threshold_db->load(), -80.0f, 0.0f);
    const float slope = 1.0f - 1.0f / clamp_to(fx.ratio->load(), 1.0f, 12.0f);
    if (std::fabs(f - fx.designed_frequency) > 0.5f) {
        fx.coeffs = design_lowpass(f, fx.sample_rate);
        fx.designed_frequency = f;
    }
    const float sr = static_cast<float>(fx.sample_rate);
    const float ka = 1.0f - std::exp(-1.0f / (0.001f * sr));
    const float kr = 1.0f - std::exp(-1.0f / (0.06f * sr));
    const BiquadCoeffs c = fx.coeffs;
    BiquadState l0 = fx.stages[0], l1 = fx.stages[1], r0 = fx.stages[2], r1 = fx.stages[3];
    float env[2] = {fx.envelope[0], fx.envelope[1]};
    // Both channels in one pass (independent chains overlap), and no data-dependent branches.
    for (std::size_t i = 0; i < frames; ++i) {
        const float x[2] = {block[2 * i], block[2 * i + 1]};
        const float low[2] = {l1.process(c, l0.process(c, x[0])), r1.process(c, r0.process(c, x[1]))};
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const float high = x[ch] - low[ch];
            const float e = std::fabs(high);
            env[ch] += (e - env[ch]) * (env[ch] < e ? ka : kr);
            const float d = fast_lin_to_db(env[ch] + 1e-9f) - t;
            const float reduction_db = -d * slope;
            const float reduced = reduction_db <= -60.0f ? 0.0f : fast_db_to_lin(reduction_db);
            const float gain = d > 0.0f ? reduced : 1.0f;
            block[2 * i + ch] = high * gain + low[ch];
        }
    }
    fx.stages = {l0, l1, r0, r1};
    fx.envelope = {env[0], env[1]};
}

}  // namespace tessel
