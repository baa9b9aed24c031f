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

// Frames per pass: the envelope runs serially over a chunk, then the gains of the chunk several frames
// at a time; the chunk is padded to a whole number of sixteen-frame vectors.
constexpr std::size_t CHUNK = 256;

struct Curve {
    float threshold, slope, half_knee, inv_two_knee;
};

// real-time: turns `count` envelope values (a multiple of the lanes of F) into gains in place and
// returns the smallest.
template <typename F>
[[gnu::always_inline]] inline float envelope_to_gain(float* values, std::size_t count, const Curve& c) {
    using namespace simd;
    const F threshold = splat_as<F>(c.threshold), slope = splat_as<F>(c.slope);
    const F half_knee = splat_as<F>(c.half_knee), minus_half_knee = -half_knee;
    // Without a knee the curved part is never used; a factor of 0 keeps it finite.
    const F inv_two_knee = splat_as<F>(c.inv_two_knee);
    const F quiet = splat_as<F>(1e-6f), silence_db = splat_as<F>(-120.0f);
    F smallest = splat_as<F>(1.0f);
    for (std::size_t i = 0; i < count; i += sizeof(F) / sizeof(float)) {
        const F env = load<F>(values + i);
        const F level = select(env < quiet, silence_db, fast_lin_to_db(env));
        const F over = level - threshold;
        // The quadratic knee inside (-knee/2, knee/2), the straight line above it, 0 below.
        const F t = over + half_knee;
        const F curved = slope * t * t * inv_two_knee;
        const F below = keep_where(over > minus_half_knee, curved);
        const F reduction = select(over >= half_knee, slope * over, below);
        const F g = fast_db_to_lin(-reduction);
        smallest = smaller(g, smallest);
        store(values + i, g);
    }
    float least = 1.0f;
    for (std::size_t lane = 0; lane < sizeof(F) / sizeof(float); ++lane) least = smallest[lane] < least ? smallest[lane] : least;
    return least;
}

// real-time: the whole kernel, built once per instruction set (see compressor_process); F is the width of
// the gain maths. The envelope and the gains' application are four-lane code in every build.
template <typename F>
[[gnu::always_inline]] inline void compressor_kernel(CompressorEffect& fx, float* block, std::size_t frames,
                                                     const float* sidechain, std::size_t sidechain_length) {
    using namespace simd;
    const float knee = at_least(fx.knee_db->load(), 0.0f);
    const Curve curve{fx.threshold_db->load(), 1.0f - 1.0f / at_least(fx.ratio->load(), 1.0f), knee / 2.0f,
                      knee > 0.0f ? 1.0f / (2.0f * knee) : 0.0f};
    const Float4 makeup = splat(std::pow(10.0f, fx.makeup_db->load() / 20.0f));
    const Float4 attack = splat(one_pole_coeff(at_least(fx.attack_ms->load(), 0.01f), fx.sample_rate));
    const Float4 release = splat(one_pole_coeff(at_least(fx.release_ms->load(), 0.1f), fx.sample_rate));
    const float* detector = detector_input(block, frames, sidechain, sidechain_length);
    float smallest = 1.0f;
    Float4 envelope = splat(fx.envelope);
    alignas(32) float gains[CHUNK];
    for (std::size_t start = 0; start < frames; start += CHUNK) {
        const std::size_t n = frames - start < CHUNK ? frames - start : CHUNK;
        for (std::size_t i = 0; i < n; ++i) {
            envelope = follow(envelope, splat(frame_peak(detector, start + i)), attack, release);
            gains[i] = envelope[0];
        }
        std::size_t padded = n;
        for (; padded % 16 != 0; ++padded) gains[padded] = gains[n - 1];
        const float least = envelope_to_gain<F>(gains, padded, curve);
        smallest = least < smallest ? least : smallest;
        float* samples = block + 2 * start;
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const Float4 applied = makeup * load(gains + i);
            store(samples + 2 * i, load(samples + 2 * i) * low_pairs(applied));
            store(samples + 2 * i + 4, load(samples + 2 * i + 4) * high_pairs(applied));
        }
        for (; i < n; ++i) {
            const float applied = makeup[0] * gains[i];
            samples[2 * i] *= applied;
            samples[2 * i + 1] *= applied;
        }
    }
    fx.envelope = envelope[0];
    fx.gain_reduction->store(smallest);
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
