// Noise gate kernel: fast-attack peak detector with a fixed 10 ms fall, hold counter, smoothed gate gain.
// Called by process_effect_block on the sink thread.
#include "effects/noise_gate.h"

#include <cmath>
#include <limits>

#include "dsp/simd.h"
#include "effects/detector.h"
#include "effects/level_conversions.h"

namespace tessel {
namespace {

// Frames a chunk: the serial loop keeps the gains of a chunk, which then scale its samples four frames at a time.
constexpr std::size_t GATE_CHUNK = 64;

// real-time: frame i of `samples` times gains[i], for `frames` frames.
void apply_frame_gains(float* samples, const float* gains, std::size_t frames) {
    using namespace simd;
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const Float4 g = load(gains + i);
        store(samples + 2 * i, load(samples + 2 * i) * low_pairs(g));
        store(samples + 2 * i + 4, load(samples + 2 * i + 4) * high_pairs(g));
    }
    for (; i < frames; ++i) {
        samples[2 * i] *= gains[i];
        samples[2 * i + 1] *= gains[i];
    }
}

}  // namespace

// real-time
void noise_gate_process(NoiseGateEffect& fx, float* block, std::size_t frames, const float* sidechain,
                        std::size_t sidechain_length) {
    const float threshold = fx.threshold_db->load();
    const float open_level = threshold <= -60.0f ? 0.0f : std::pow(10.0f, threshold / 20.0f);
    const float floor = at_most(fx.range_db->load(), 0.0f);
    const float closed_gain = floor <= -60.0f ? 0.0f : std::pow(10.0f, floor / 20.0f);
    const float hold = at_least(fx.hold_ms->load(), 0.0f) * 0.001f * static_cast<float>(fx.sample_rate);
    const std::uint32_t hold_frames =
        hold >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()) ? std::numeric_limits<std::uint32_t>::max()
        : hold > 0.0f                                                          ? static_cast<std::uint32_t>(hold)
                                                                               : 0u;
    const float attack = one_pole_coeff(at_least(fx.attack_ms->load(), 0.01f), fx.sample_rate);
    const float release = one_pole_coeff(at_least(fx.release_ms->load(), 0.1f), fx.sample_rate);
    const float fall = one_pole_coeff(10.0f, fx.sample_rate);
    const float keep_attack = 1.0f - attack, keep_fall = 1.0f - fall;
    const float* detector = detector_input(block, frames, sidechain, sidechain_length);
    float envelope = fx.envelope;
    float gain = fx.gain;
    std::uint32_t hold_remaining = fx.hold_remaining;
    alignas(16) float gains[GATE_CHUNK];
    for (std::size_t start = 0; start < frames; start += GATE_CHUNK) {
        const std::size_t n = frames - start < GATE_CHUNK ? frames - start : GATE_CHUNK;
        for (std::size_t i = 0; i < n; ++i) {
            const float peak = frame_peak(detector, start + i);
            // envelope + k x (peak - envelope), as (1 - k) x envelope + k x peak for both k, so that a frame
            // waits for one product and one sum of the previous one only.
            const float rise = envelope * keep_attack + attack * peak, drop = envelope * keep_fall + fall * peak;
            envelope = envelope < peak ? rise : drop;
            float target;
            if (envelope >= open_level) {
                hold_remaining = hold_frames;
                target = 1.0f;
            } else if (hold_remaining > 0) {
                --hold_remaining;
                target = 1.0f;
            } else {
                target = closed_gain;
            }
            // At its target the gain stays as it is; skipping the step there keeps an open (or closed) gate's
            // gain out of the frame-to-frame dependency chain.
            if (gain != target) gain += (gain < target ? attack : release) * (target - gain);
            gains[i] = gain;
        }
        // The detector (the block itself without a sidechain) is read for a chunk before the chunk is scaled.
        apply_frame_gains(block + 2 * start, gains, n);
    }
    fx.envelope = envelope;
    fx.gain = gain;
    fx.hold_remaining = hold_remaining;
    fx.gain_reduction->store(gain);
}

}  // namespace tessel
