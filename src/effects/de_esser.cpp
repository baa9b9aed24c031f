// De-esser kernel: per-channel high-band envelope (1 ms attack, 60 ms release) and downward compression.
// Called by process_effect_block on the sink thread.
#include "effects/de_esser.h"

#include <cmath>

#include "effects/fast_math.h"
#include "effects/level_conversions.h"
#include "effects/simd.h"

namespace tessel {
namespace {

// Frames per pass: the band split and envelopes run serially over a chunk, then the gains of the chunk
// four samples at a time. One spare frame lets the last vector of an odd chunk read past its end.
constexpr std::size_t CHUNK = 256;

}  // namespace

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
    using namespace simd;
    const float f = clamp_to(fx.frequency->load(), 2000.0f, 16000.0f);
    const float t = clamp_to(fx.threshold_db->load(), -80.0f, 0.0f);
    const float slope = 1.0f - 1.0f / clamp_to(fx.ratio->load(), 1.0f, 12.0f);
    if (std::fabs(f - fx.designed_frequency) > 0.5f) {
        fx.coeffs = design_lowpass(f, fx.sample_rate);
        fx.designed_frequency = f;
    }
    const float sr = static_cast<float>(fx.sample_rate);
    const Float4 ka = splat(1.0f - std::exp(-1.0f / (0.001f * sr)));
    const Float4 kr = splat(1.0f - std::exp(-1.0f / (0.06f * sr)));
    const BiquadCoeffs& c = fx.coeffs;
    const Float4 b0 = splat(c.b0), b1 = splat(c.b1), b2 = splat(c.b2), a1 = splat(c.a1), a2 = splat(c.a2);
    // The two stages of both channels share one vector: lanes 0 and 1 run the first stage (left, right)
    // on frame i while lanes 2 and 3 run the second stage on frame i - 1, so no lane waits for another.
    // Each lane computes exactly what BiquadState::process does.
    Float4 s1{fx.stages[0].s1, fx.stages[2].s1, fx.stages[1].s1, fx.stages[3].s1};
    Float4 s2{fx.stages[0].s2, fx.stages[2].s2, fx.stages[1].s2, fx.stages[3].s2};
    auto stage = [&](Float4 v) {
        const Float4 y = b0 * v + s1;
        s1 = b1 * v - a1 * y + s2;
        s2 = b2 * v - a2 * y;
        return y;
    };
    // Runs the stage on the lanes of `keep` that are clear only, leaving the others' state as it was.
    auto partial_stage = [&](Float4 v, Int4 keep) {
        const Float4 old1 = s1, old2 = s2;
        const Float4 y = stage(v);
        s1 = select(keep, old1, s1);
        s2 = select(keep, old2, s2);
        return y;
    };
    constexpr Int4 first_lanes = {0, 0, -1, -1}, second_lanes = {-1, -1, 0, 0};
    Float4 env{0.0f, 0.0f, fx.envelope[0], fx.envelope[1]};
    alignas(16) float lows[2 * CHUNK + 2], envelopes[2 * CHUNK + 2];
    for (std::size_t start = 0; start < frames; start += CHUNK) {
        const std::size_t n = frames - start < CHUNK ? frames - start : CHUNK;
        float* samples = block + 2 * start;
        // v: frame i in lanes 0 and 1, the first stage's output for frame i - 1 in lanes 2 and 3.
        Float4 v{samples[0], samples[1], 0.0f, 0.0f};
        Float4 y = partial_stage(v, first_lanes);
        for (std::size_t i = 1; i <= n; ++i) {
            const Float4 previous = v;
            if (i < n) {
                v = Float4{samples[2 * i], samples[2 * i + 1], y[0], y[1]};
                y = stage(v);
            } else {
                v = Float4{0.0f, 0.0f, y[0], y[1]};
                y = partial_stage(v, second_lanes);
            }
            // Lanes 2 and 3 of y: the low band of frame i - 1.
            const Float4 high = __builtin_shufflevector(previous, previous, 0, 1, 0, 1) - y;
            env = follow(env, abs(high), ka, kr);
            lows[2 * (i - 1)] = y[2];
            lows[2 * (i - 1) + 1] = y[3];
            envelopes[2 * (i - 1)] = env[2];
            envelopes[2 * (i - 1) + 1] = env[3];
        }
        for (std::size_t i = 2 * n; i % 4 != 0; ++i) {  // the pass below reads one frame past an odd chunk
            lows[i] = 0.0f;
            envelopes[i] = 1.0f;
        }
        // Gains of the high band, four samples (two frames) at a time.
        const Float4 tiny = splat(1e-9f), threshold = splat(t);
        const Float4 minus_slope = splat(-slope), floor_db = splat(-60.0f);
        const Float4 zero{}, one = splat(1.0f);
        for (std::size_t i = 0; i < 2 * n; i += 4) {
            const Float4 d = fast_lin_to_db(load(envelopes + i) + tiny) - threshold;
            const Float4 reduction_db = d * minus_slope;
            const Float4 reduced = select(reduction_db <= floor_db, zero, fast_db_to_lin(reduction_db));
            const Float4 gain = select(d > zero, reduced, one);
            const Float4 low = load(lows + i);
            if (i + 4 <= 2 * n) {
                store(samples + i, (load(samples + i) - low) * gain + low);
            } else {
                for (std::size_t j = 0; i + j < 2 * n; ++j) samples[i + j] = (samples[i + j] - low[j]) * gain[j] + low[j];
            }
        }
    }
    fx.stages = {BiquadState{s1[0], s2[0]}, BiquadState{s1[2], s2[2]}, BiquadState{s1[1], s2[1]},
                 BiquadState{s1[3], s2[3]}};
    fx.envelope = {env[2], env[3]};
}

}  // namespace tessel
