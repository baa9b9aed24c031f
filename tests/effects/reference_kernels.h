// Plain scalar versions of the equaliser, de-esser and compressor, written step by step as the designs
// read (crossover tree with all-pass corrections, library log10 and pow; the equaliser also in double).
// The tests hold the fast kernels to these on noise.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/biquad.h"
#include "effects/eq.h"

namespace tessel::test {

// A second-order stage in transposed direct form II, in float or double.
template <typename T>
struct ReferenceStage {
    T b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    T s1 = 0, s2 = 0;

    T process(T x) {
        const T y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// Butterworth low-pass, high-pass and the all-pass of their sum, designed in T.
enum class StageKind { lowpass, highpass, allpass };
template <typename T>
ReferenceStage<T> reference_stage(StageKind kind, double frequency, std::uint32_t rate) {
    const T w = static_cast<T>(frequency) / static_cast<T>(rate) * static_cast<T>(6.283185307179586);
    const T cosw = std::cos(w), alpha = std::sin(w) / std::sqrt(T(2)), a0 = 1 + alpha;
    ReferenceStage<T> c;
    if (kind == StageKind::lowpass) {
        c.b0 = c.b2 = (1 - cosw) / 2 / a0;
        c.b1 = (1 - cosw) / a0;
    } else if (kind == StageKind::highpass) {
        c.b0 = c.b2 = (1 + cosw) / 2 / a0;
        c.b1 = -(1 + cosw) / a0;
    } else {
        c.b0 = (1 - alpha) / a0;
        c.b1 = -2 * cosw / a0;
        c.b2 = 1;
    }
    c.a1 = -2 * cosw / a0;
    c.a2 = (1 - alpha) / a0;
    return c;
}

// Ten bands from nine Linkwitz-Riley splits, as the design reads: band = low-pass of the rest, rest =
// high-pass of the rest, and the sum of the bands below each point passes that point's all-pass.
template <typename T>
class ReferenceEq {
public:
    explicit ReferenceEq(std::uint32_t rate) {
        for (auto& c : channels_) {
            for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
                c.low[k][0] = c.low[k][1] = reference_stage<T>(StageKind::lowpass, EQ_CROSSOVER_HZ[k], rate);
                c.high[k][0] = c.high[k][1] = reference_stage<T>(StageKind::highpass, EQ_CROSSOVER_HZ[k], rate);
                c.all[k] = reference_stage<T>(StageKind::allpass, EQ_CROSSOVER_HZ[k], rate);
            }
        }
    }

    void process(const std::array<float, EQ_BANDS>& gains_db, std::vector<T>& signal, std::size_t from, std::size_t frames) {
        std::array<T, EQ_BANDS> g;
        for (std::size_t k = 0; k < EQ_BANDS; ++k) g[k] = gains_db[k] <= -60.0f ? T(0) : std::pow(T(10), T(gains_db[k]) / 20);
        for (std::size_t i = from; i < from + frames; ++i) {
            for (std::size_t ch = 0; ch < 2; ++ch) {
                Channel& c = channels_[ch];
                T rest = signal[2 * i + ch], out = 0;
                for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
                    const T band = c.low[k][1].process(c.low[k][0].process(rest));
                    rest = c.high[k][1].process(c.high[k][0].process(rest));
                    if (k > 0) out = c.all[k].process(out);
                    out += band * g[k];
                }
                signal[2 * i + ch] = out + rest * g[9];
            }
        }
    }

private:
    struct Channel {
        std::array<std::array<ReferenceStage<T>, 2>, EQ_CROSSOVERS> low, high;
        std::array<ReferenceStage<T>, EQ_CROSSOVERS> all;
    };
    std::array<Channel, 2> channels_;
};

// Split at the frequency by a fourth-order low-pass, compress the high band by its own envelope.
class ReferenceDeEsser {
public:
    ReferenceDeEsser(float frequency, std::uint32_t rate) : coeffs_(design_lowpass(frequency, rate)), rate_(rate) {}

    void process(float threshold_db, float ratio, float* block, std::size_t frames) {
        const float slope = 1.0f - 1.0f / ratio;
        const float sr = static_cast<float>(rate_);
        const float ka = 1.0f - std::exp(-1.0f / (0.001f * sr));
        const float kr = 1.0f - std::exp(-1.0f / (0.06f * sr));
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::size_t ch = 0; ch < 2; ++ch) {
                const float x = block[2 * i + ch];
                const float low = stages_[ch][1].process(coeffs_, stages_[ch][0].process(coeffs_, x));
                const float high = x - low;
                const float e = std::fabs(high);
                float& env = envelope_[ch];
                env += (e - env) * (env < e ? ka : kr);
                const float d = 20.0f * std::log10(env + 1e-9f) - threshold_db;
                float gain = 1.0f;
                if (d > 0.0f) gain = -d * slope <= -60.0f ? 0.0f : std::pow(10.0f, -d * slope / 20.0f);
                block[2 * i + ch] = high * gain + low;
            }
        }
    }

private:
    BiquadCoeffs coeffs_;
    std::uint32_t rate_;
    std::array<std::array<BiquadState, 2>, 2> stages_{};
    std::array<float, 2> envelope_{};
};

struct CompressorSettings {
    float threshold_db, ratio, attack_ms, release_ms, knee_db, makeup_db;
};

// Linked peak envelope, quadratic soft knee, make-up; returns the block's smallest gain.
class ReferenceCompressor {
public:
    explicit ReferenceCompressor(std::uint32_t rate) : rate_(rate) {}

    float process(const CompressorSettings& s, float* block, std::size_t frames) {
        auto coeff = [&](float ms) { return 1.0f - std::exp(-1.0f / (ms * 0.001f * static_cast<float>(rate_))); };
        const float attack = coeff(s.attack_ms), release = coeff(s.release_ms);
        const float makeup = std::pow(10.0f, s.makeup_db / 20.0f);
        const float slope = 1.0f - 1.0f / s.ratio;
        const float knee = s.knee_db;
        float smallest = 1.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            const float peak = std::max(std::fabs(block[2 * i]), std::fabs(block[2 * i + 1]));
            envelope_ += (envelope_ < peak ? attack : release) * (peak - envelope_);
            const float level = envelope_ < 1e-6f ? -120.0f : 20.0f * std::log10(envelope_);
            const float over = level - s.threshold_db;
            float reduction = 0.0f;
            if (knee > 0.0f && -knee / 2.0f < over && over < knee / 2.0f) {
                reduction = slope * (over + knee / 2.0f) * (over + knee / 2.0f) / (2.0f * knee);
            } else if (over > 0.0f) {
                reduction = slope * over;
            }
            const float g = std::pow(10.0f, -reduction / 20.0f);
            block[2 * i] *= makeup * g;
            block[2 * i + 1] *= makeup * g;
            smallest = std::min(smallest, g);
        }
        return smallest;
    }

private:
    std::uint32_t rate_;
    float envelope_ = 0.0f;
};

}  // namespace tessel::test
