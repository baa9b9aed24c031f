// De-esser kernel: per-channel high-band envelope (1 ms attack, 60 ms release) and downward compression.
// Called by process_effect_block on the sink thread.
#include "effects/de_esser.h"

#include <cmath>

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
    // Safely below this envelope the high band is under the threshold and keeps gain 1 (no log needed).
    const float quiet = std::pow(10.0f, t / 20.0f) * 0.999f - 1e-9f;
    const BiquadCoeffs c = fx.coeffs;
    for (std::size_t ch = 0; ch < 2; ++ch) {
        BiquadState s0 = fx.stages[2 * ch];
        BiquadState s1 = fx.stages[2 * ch + 1];
        float envelope = fx.envelope[ch];
        for (std::size_t i = 0; i < frames; ++i) {
            const float x = block[2 * i + ch];
            const float low = s1.process(c, s0.process(c, x));
            const float high = x - low;
            const float e = std::fabs(high);
            envelope += (e - envelope) * (envelope < e ? ka : kr);
            float gain = 1.0f;
            if (slope > 0.0f && envelope > quiet) {
                const float d = 20.0f * std::log10(envelope + 1e-9f) - t;
                if (d > 0.0f) gain = -d * slope <= -60.0f ? 0.0f : std::pow(10.0f, -d * slope / 20.0f);
            }
            block[2 * i + ch] = high * gain + low;
        }
        fx.stages[2 * ch] = s0;
        fx.stages[2 * ch + 1] = s1;
        fx.envelope[ch] = envelope;
    }
}

}  // namespace tessel
