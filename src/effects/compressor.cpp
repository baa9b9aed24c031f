// Compressor kernel: peak envelope with attack/release, quadratic soft knee, per-frame gain.
// Called by process_effect_block on the sink thread.
#include "effects/compressor.h"

// Eight-lane values stay inside this file's inlined code, so the calling convention's AVX note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cmath>

#include "core/cpu_features.h"
#include "dsp/simd.h"
#include "effects/detector.h"
#include "effects/fast_math.h"
#include "effects/level_conversions.h"

namespace tessel {
namespace {

using simd::Float4;
using simd::Float8;

// Frames per chunk: the envelope runs serially over a chunk while the gains of the chunk before it are worked
// out and applied several frames at a time in the same loop, so that the processor fills the envelope's waits
// with them. A chunk's values are padded to a whole number of sixteen-frame vectors.
constexpr std::size_t CHUNK = 64;

struct Curve {
    float threshold, slope, half_knee, inv_two_knee;
};

// The curve in lanes of F, with the fast maths' constants (made once per block, see FastMathConstants).
template <typename F>
struct CurveLanes {
    F threshold, slope, half_knee, minus_half_knee, inv_two_knee, quiet, silence_db;
    FastMathConstants<F> math;
    explicit CurveLanes(const Curve& c)
        : threshold(simd::splat_as<F>(c.threshold)),
          slope(simd::splat_as<F>(c.slope)),
          half_knee(simd::splat_as<F>(c.half_knee)),
          minus_half_knee(-half_knee),
          // Without a knee the curved part is never used; a factor of 0 keeps it finite.
          inv_two_knee(simd::splat_as<F>(c.inv_two_knee)),
          quiet(simd::loop_constant<F>(1e-6f)),
          silence_db(simd::loop_constant<F>(-120.0f)) {}
};

// real-time: turns the envelope values at `values` (one vector of F) into gains in place; `smallest` keeps the
// smallest gain of each lane.
template <typename F>
[[gnu::always_inline]] inline void envelope_to_gain(float* values, const CurveLanes<F>& c, F& smallest) {
    using namespace simd;
    const F env = load<F>(values);
    const F level = select(env < c.quiet, c.silence_db, fast_lin_to_db(env, c.math));
    const F over = level - c.threshold;
    // The quadratic knee inside (-knee/2, knee/2), the straight line above it, 0 below.
    const F t = over + c.half_knee;
    const F curved = c.slope * t * t * c.inv_two_knee;
    const F below = keep_where(over > c.minus_half_knee, curved);
    const F reduction = select(over >= c.half_knee, c.slope * over, below);
    const F g = fast_db_to_lin(-reduction, c.math);
    smallest = smaller(g, smallest);
    store(values, g);
}

// A chunk whose envelope values are taken but whose gains are still to be worked out and applied.
struct PendingChunk {
    float* gains = nullptr;  // CHUNK values, padded
    float* samples = nullptr;
    std::size_t frames = 0, padded = 0, done = 0;  // done: values turned into gains and applied
};

// real-time: the next vector of F of a pending chunk: its gains, and the frames they cover scaled by them.
template <typename F>
[[gnu::always_inline]] inline void advance(PendingChunk& p, const CurveLanes<F>& curve, simd::Float4 makeup, F& smallest) {
    using namespace simd;
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    envelope_to_gain<F>(p.gains + p.done, curve, smallest);
    const std::size_t at = p.done;
    p.done += lanes;
    if (p.done <= p.frames) {
        for (std::size_t i = at; i < at + lanes; i += 4) {
            const Float4 applied = makeup * load(p.gains + i);
            store(p.samples + 2 * i, load(p.samples + 2 * i) * low_pairs(applied));
            store(p.samples + 2 * i + 4, load(p.samples + 2 * i + 4) * high_pairs(applied));
        }
        return;
    }
    for (std::size_t i = at; i < p.frames; ++i) {
        const float applied = makeup[0] * p.gains[i];
        p.samples[2 * i] *= applied;
        p.samples[2 * i + 1] *= applied;
    }
}

// real-time: the whole kernel, built once per instruction set (see compressor_process); F is the width of
// the gain maths. The envelope and the gains' application are four-lane code in every build.
template <typename F>
[[gnu::always_inline]] inline void compressor_kernel(CompressorEffect& fx, float* block, std::size_t frames,
                                                     const float* sidechain, std::size_t sidechain_length) {
    using namespace simd;
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    static_assert(CHUNK % 16 == 0 && 16 % lanes == 0);
    const float knee = at_least(fx.knee_db->load(), 0.0f);
    const CurveLanes<F> curve(Curve{fx.threshold_db->load(), 1.0f - 1.0f / at_least(fx.ratio->load(), 1.0f),
                                    knee / 2.0f, knee > 0.0f ? 1.0f / (2.0f * knee) : 0.0f});
    const Float4 makeup = splat(std::pow(10.0f, fx.makeup_db->load() / 20.0f));
    const Float4 attack = splat(one_pole_coeff(at_least(fx.attack_ms->load(), 0.01f), fx.sample_rate));
    const Float4 release = splat(one_pole_coeff(at_least(fx.release_ms->load(), 0.1f), fx.sample_rate));
    const float* detector = detector_input(block, frames, sidechain, sidechain_length);
    F smallest = splat_as<F>(1.0f);
    Float4 envelope = splat(fx.envelope);
    alignas(64) float values[2][CHUNK];
    alignas(16) float peaks[CHUNK];
    PendingChunk pending;
    for (std::size_t start = 0, c = 0; start < frames; start += CHUNK, ++c) {
        const std::size_t n = frames - start < CHUNK ? frames - start : CHUNK;
        float* taken = values[c % 2];
        // The chunk's peaks first, four frames at a time, which the serial loop then reads.
        frame_peaks(detector, start, n, peaks);
        auto frame_step = [&](std::size_t i) __attribute__((always_inline)) {
            envelope = follow(envelope, splat(peaks[i]), attack, release);
            taken[i] = envelope[0];
        };
        // A vector of the pending chunk after every `lanes` frames of this one, in groups the compiler lays out
        // without a test a frame (the two chunks' frames are apart, so the order is free).
        std::size_t i = 0;
        for (; i + lanes <= n; i += lanes) {
#pragma GCC unroll 16
            for (std::size_t k = 0; k < lanes; ++k) frame_step(i + k);
            if (pending.done < pending.padded) advance<F>(pending, curve, makeup, smallest);
        }
        for (; i < n; ++i) frame_step(i);
        while (pending.done < pending.padded) advance<F>(pending, curve, makeup, smallest);
        std::size_t padded = n;
        for (; padded % 16 != 0; ++padded) taken[padded] = taken[n - 1];
        pending = PendingChunk{taken, block + 2 * start, n, padded, 0};
    }
    while (pending.done < pending.padded) advance<F>(pending, curve, makeup, smallest);
    float least = 1.0f;
    for (std::size_t lane = 0; lane < lanes; ++lane) least = smallest[lane] < least ? smallest[lane] : least;
    fx.envelope = envelope[0];
    fx.gain_reduction->store(least);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void compressor_avx2(CompressorEffect& fx, float* block, std::size_t frames,
                                                     const float* sidechain, std::size_t sidechain_length) {
    compressor_kernel<Float8>(fx, block, frames, sidechain, sidechain_length);
}
__attribute__((target("avx512f"))) void compressor_avx512(CompressorEffect& fx, float* block, std::size_t frames,
                                                          const float* sidechain, std::size_t sidechain_length) {
    compressor_kernel<simd::Float16>(fx, block, frames, sidechain, sidechain_length);
}
#endif

}  // namespace

// real-time
void compressor_process(CompressorEffect& fx, float* block, std::size_t frames, const float* sidechain,
                        std::size_t sidechain_length) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx512()) return compressor_avx512(fx, block, frames, sidechain, sidechain_length);
    if (cpu_has_avx2()) return compressor_avx2(fx, block, frames, sidechain, sidechain_length);
#endif
    compressor_kernel<Float4>(fx, block, frames, sidechain, sidechain_length);
}

}  // namespace tessel
