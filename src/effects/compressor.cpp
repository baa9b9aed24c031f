// Compressor kernel: peak envelope with attack/release, quadratic soft knee, per-frame gain.
// Called by process_effect_block on the sink thread.
#include "effects/compressor.h"

#include <cmath>

#include "effects/detector.h"
#include "effects/fast_math.h"
#include "effects/level_conversions.h"
#include "effects/simd.h"

namespace tessel {
namespace {

// Frames per pass: the envelope runs serially over a chunk, then the gains of the chunk four frames at a time.
constexpr std::size_t CHUNK = 256;

}  // namespace

// real-time
void compressor_process(CompressorEffect& fx, float* block, std::size_t frames, const float* sidechain,
                        std::size_t sidechain_length) {
    using namespace simd;
    const Float4 threshold = splat(fx.threshold_db->load());
    const Float4 makeup = splat(std::pow(10.0f, fx.makeup_db->load() / 20.0f));
    const Float4 attack = splat(one_pole_coeff(at_least(fx.attack_ms->load(), 0.01f), fx.sample_rate));
    const Float4 release = splat(one_pole_coeff(at_least(fx.release_ms->load(), 0.1f), fx.sample_rate));
    const float knee = at_least(fx.knee_db->load(), 0.0f);
    const Float4 slope = splat(1.0f - 1.0f / at_least(fx.ratio->load(), 1.0f));
    const Float4 half_knee = splat(knee / 2.0f), minus_half_knee = -half_knee;
    // Without a knee the curved part is never used; a factor of 0 keeps it finite.
    const Float4 inv_two_knee = splat(knee > 0.0f ? 1.0f / (2.0f * knee) : 0.0f);
    const Float4 quiet = splat(1e-6f), silence_db = splat(-120.0f), zero{};
    const float* detector = detector_input(block, frames, sidechain, sidechain_length);
    Float4 smallest = splat(1.0f);
    Float4 envelope = splat(fx.envelope);
    alignas(16) float envelopes[CHUNK];
    for (std::size_t start = 0; start < frames; start += CHUNK) {
        const std::size_t n = frames - start < CHUNK ? frames - start : CHUNK;
        for (std::size_t i = 0; i < n; ++i) {
            envelope = follow(envelope, splat(frame_peak(detector, start + i)), attack, release);
            envelopes[i] = envelope[0];
        }
        for (std::size_t i = n; i % 4 != 0; ++i) envelopes[i] = envelopes[n - 1];
        // Gains four frames at a time.
        for (std::size_t i = 0; i < n; i += 4) {
            const Float4 env = load<Float4>(envelopes + i);
            const Float4 level = select(env < quiet, silence_db, fast_lin_to_db(env));
            const Float4 over = level - threshold;
            // The quadratic knee inside (-knee/2, knee/2), the straight line above it, 0 below.
            const Float4 t = over + half_knee;
            const Float4 curved = slope * t * t * inv_two_knee;
            const Float4 below = select(over > minus_half_knee, curved, zero);
            const Float4 reduction = select(over >= half_knee, slope * over, below);
            const Float4 g = fast_db_to_lin(-reduction);
            const Float4 applied = makeup * g;
            float* frame = block + 2 * (start + i);
            if (i + 4 <= n) {
                smallest = smaller(g, smallest);
                store(frame, load(frame) * low_pairs(applied));
                store(frame + 4, load(frame + 4) * high_pairs(applied));
            } else {
                for (std::size_t j = 0; i + j < n; ++j) {
                    if (g[j] < smallest[0]) smallest[0] = g[j];
                    frame[2 * j] *= applied[j];
                    frame[2 * j + 1] *= applied[j];
                }
            }
        }
    }
    fx.envelope = envelope[0];
    Float4 m = smaller(smallest, __builtin_shufflevector(smallest, smallest, 2, 3, 0, 1));
    m = smaller(m, __builtin_shufflevector(m, m, 1, 0, 3, 2));
    fx.gain_reduction->store(m[0]);
}

}  // namespace tessel
