// De-esser kernel: per-channel high-band envelope (1 ms attack, 60 ms release) and downward compression.
// Called by process_effect_block on the sink thread.
#include "effects/de_esser.h"

// Eight-lane values stay inside this file's inlined code, so the calling convention's AVX note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cmath>

#include "core/cpu_features.h"
#include "dsp/simd.h"
#include "effects/effect_param_cells.h"
#include "effects/fast_math.h"
#include "effects/level_conversions.h"

namespace tessel {
namespace {

using simd::Float4;
using simd::Float8;

constexpr const auto& FREQUENCY = number_param<DeEsserData>("frequency");
constexpr const auto& THRESHOLD = number_param<DeEsserData>("thresholdDb");
constexpr const auto& RATIO = number_param<DeEsserData>("ratio");

// Frames per chunk: the band split and envelopes run serially over a chunk while the gains of the chunk before
// it are worked out and applied several samples at a time in the same loop, so that the processor fills the
// serial part's waits with them. A chunk's values are padded to a whole number of sixteen-sample vectors.
constexpr std::size_t DE_ESSER_CHUNK = 64;

// The gain curve in lanes of F, with the fast maths' constants (made once per block, see FastMathConstants).
template <typename F>
struct DeEsserCurve {
    F tiny, threshold, minus_slope, floor_db, zero, one;
    FastMathConstants<F> math;
    DeEsserCurve(float threshold_db, float slope)
        : tiny(simd::loop_constant<F>(1e-9f)),
          threshold(simd::splat_as<F>(threshold_db)),
          minus_slope(simd::splat_as<F>(-slope)),
          floor_db(simd::loop_constant<F>(-60.0f)),
          zero{},
          one(simd::loop_constant<F>(1.0f)) {}
};

// real-time: turns one vector of F of high-band envelope values into gains in place.
template <typename F>
[[gnu::always_inline]] inline void high_band_gains(float* values, const DeEsserCurve<F>& c) {
    using namespace simd;
    const F d = fast_lin_to_db(load<F>(values) + c.tiny, c.math) - c.threshold;
    const F reduction_db = d * c.minus_slope;
    const F reduced = zero_where(reduction_db <= c.floor_db, fast_db_to_lin(reduction_db, c.math));
    store(values, select(d > c.zero, reduced, c.one));
}

// A chunk whose low bands and envelopes are taken but whose gains are still to be worked out and applied.
struct PendingSplit {
    float* lows = nullptr;
    float* gains = nullptr;  // the envelopes, padded, until they are turned into gains
    float* samples = nullptr;
    std::size_t count = 0, padded = 0, done = 0;  // in samples; done: turned into gains and applied
};

// real-time: the next vector of F of a pending chunk: its gains, and its samples made high x gain + low.
template <typename F>
[[gnu::always_inline]] inline void advance_split(PendingSplit& p, const DeEsserCurve<F>& curve) {
    using namespace simd;
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    high_band_gains<F>(p.gains + p.done, curve);
    const std::size_t at = p.done;
    p.done += lanes;
    if (p.done <= p.count) {
        for (std::size_t i = at; i < at + lanes; i += 4) {
            const Float4 low = load(p.lows + i);
            store(p.samples + i, (load(p.samples + i) - low) * load(p.gains + i) + low);
        }
        return;
    }
    for (std::size_t i = at; i < p.count; ++i) p.samples[i] = (p.samples[i] - p.lows[i]) * p.gains[i] + p.lows[i];
}

}  // namespace

DeEsserEffect make_de_esser(ParamCellPtr frequency, ParamCellPtr threshold_db, ParamCellPtr ratio,
                            std::uint32_t sample_rate) {
    DeEsserEffect fx;
    fx.sample_rate = sample_rate;
    fx.designed_frequency = keep_in_range(FREQUENCY, frequency->load());
    fx.coeffs = design_lowpass(fx.designed_frequency, sample_rate);
    fx.frequency = std::move(frequency);
    fx.threshold_db = std::move(threshold_db);
    fx.ratio = std::move(ratio);
    return fx;
}

namespace {

// real-time: the whole kernel, built once per instruction set (see de_esser_process); F is the width of
// the gain maths. The band split and envelopes are four-lane code in every build, the same operations.
template <typename F>
[[gnu::always_inline]] inline void de_esser_kernel(DeEsserEffect& fx, float* block, std::size_t frames) {
    using simd::follow, simd::load, simd::select, simd::splat, simd::store, simd::Int4;
    const float f = keep_in_range(FREQUENCY, fx.frequency->load());
    const float t = keep_in_range(THRESHOLD, fx.threshold_db->load());
    const float slope = 1.0f - 1.0f / keep_in_range(RATIO, fx.ratio->load());
    if (std::fabs(f - fx.designed_frequency) > 0.5f) {
        fx.coeffs = design_lowpass(f, fx.sample_rate);
        fx.designed_frequency = f;
    }
    const float sr = static_cast<float>(fx.sample_rate);
    const Float4 ka = splat(1.0f - std::exp(-1.0f / (0.001f * sr)));
    const Float4 kr = splat(1.0f - std::exp(-1.0f / (0.06f * sr)));
    const BiquadCoeffs& c = fx.coeffs;
    const Float4 b0 = splat(c.b0), b1 = splat(c.b1), a1 = splat(c.a1), a2 = splat(c.a2);
    // The two stages of both channels share one vector: lanes 0 and 1 run the first stage (left, right)
    // on frame i while lanes 2 and 3 run the second stage on frame i - 1, so no lane waits for another.
    // Each lane computes what BiquadState::process does, with the sum for the first state taken as
    // (b1 x v + s2) - a1 x y, so that a frame waits for three operations of the previous one, not four.
    Float4 s1{fx.stages[0].s1, fx.stages[2].s1, fx.stages[1].s1, fx.stages[3].s1};
    Float4 s2{fx.stages[0].s2, fx.stages[2].s2, fx.stages[1].s2, fx.stages[3].s2};
    // The low-pass design makes b2 = b0 exactly, so b2 x v is the product b0 x v already taken.
    auto stage = [&](Float4 v) __attribute__((always_inline)) {
        const Float4 p = b0 * v;
        const Float4 y = p + s1;
        s1 = (b1 * v + s2) - a1 * y;
        s2 = p - a2 * y;
        return y;
    };
    // Runs the stage on the lanes of `keep` that are clear only, leaving the others' state as it was.
    auto partial_stage = [&](Float4 v, Int4 keep) __attribute__((always_inline)) {
        const Float4 old1 = s1, old2 = s2;
        const Float4 y = stage(v);
        s1 = select(keep, old1, s1);
        s2 = select(keep, old2, s2);
        return y;
    };
    constexpr Int4 first_lanes = {0, 0, -1, -1}, second_lanes = {-1, -1, 0, 0};
    Float4 env{0.0f, 0.0f, fx.envelope[0], fx.envelope[1]};
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    static_assert(2 * DE_ESSER_CHUNK % 16 == 0 && 16 % lanes == 0 && lanes % 2 == 0);
    const DeEsserCurve<F> curve(t, slope);
    alignas(64) float lows[2][2 * DE_ESSER_CHUNK], envelopes[2][2 * DE_ESSER_CHUNK];
    PendingSplit pending;
    for (std::size_t start = 0, chunk = 0; start < frames; start += DE_ESSER_CHUNK, ++chunk) {
        const std::size_t n = frames - start < DE_ESSER_CHUNK ? frames - start : DE_ESSER_CHUNK;
        float* samples = block + 2 * start;
        float* chunk_lows = lows[chunk % 2];
        float* chunk_envelopes = envelopes[chunk % 2];
        // v: frame i in lanes 0 and 1, the first stage's output for frame i - 1 in lanes 2 and 3.
        Float4 v{samples[0], samples[1], 0.0f, 0.0f};
        Float4 y = partial_stage(v, first_lanes);
        // The envelope of frame i - 1, whose low band y holds in lanes 2 and 3, with `previous` the frame.
        auto envelope_step = [&](std::size_t i, const Float4& previous) __attribute__((always_inline)) {
            const Float4 high = __builtin_shufflevector(previous, previous, 0, 1, 0, 1) - y;
            env = follow(env, simd::abs(high), ka, kr);
            simd::store_high_pair(chunk_lows + 2 * (i - 1), y);
            simd::store_high_pair(chunk_envelopes + 2 * (i - 1), env);
        };
        // Frame i (below n) through both stages' lanes, and the envelope of frame i - 1.
        auto frame_step = [&](std::size_t i) __attribute__((always_inline)) {
            const Float4 previous = v;
            v = simd::load_pair_below(samples + 2 * i, y);
            y = stage(v);
            envelope_step(i, previous);
        };
        // A vector of the pending chunk after every lanes / 2 frames of this one, in groups the compiler lays
        // out without a test a frame (the two chunks' samples are apart, so the order is free).
        constexpr std::size_t group = lanes / 2;
        std::size_t i = 1;
        for (; i + group <= n; i += group) {
#pragma GCC unroll 8
            for (std::size_t k = 0; k < group; ++k) frame_step(i + k);
            if (pending.done < pending.padded) advance_split<F>(pending, curve);
        }
        for (; i < n; ++i) frame_step(i);
        // The last frame's second stage.
        const Float4 previous = v;
        v = Float4{0.0f, 0.0f, y[0], y[1]};
        y = partial_stage(v, second_lanes);
        envelope_step(n, previous);
        while (pending.done < pending.padded) advance_split<F>(pending, curve);
        std::size_t padded = 2 * n;
        for (; padded % 16 != 0; ++padded) chunk_envelopes[padded] = 1.0f;
        pending = PendingSplit{chunk_lows, chunk_envelopes, samples, 2 * n, padded, 0};
    }
    while (pending.done < pending.padded) advance_split<F>(pending, curve);
    fx.stages = {BiquadState{s1[0], s2[0]}, BiquadState{s1[2], s2[2]}, BiquadState{s1[1], s2[1]},
                 BiquadState{s1[3], s2[3]}};
    fx.envelope = {env[2], env[3]};
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void de_esser_avx2(DeEsserEffect& fx, float* block, std::size_t frames) {
    de_esser_kernel<Float8>(fx, block, frames);
}
__attribute__((target("avx512f"))) void de_esser_avx512(DeEsserEffect& fx, float* block, std::size_t frames) {
    de_esser_kernel<simd::Float16>(fx, block, frames);
}
#endif

}  // namespace

// real-time
void de_esser_process(DeEsserEffect& fx, float* block, std::size_t frames) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx512()) return de_esser_avx512(fx, block, frames);
    if (cpu_has_avx2()) return de_esser_avx2(fx, block, frames);
#endif
    de_esser_kernel<Float4>(fx, block, frames);
}

}  // namespace tessel
