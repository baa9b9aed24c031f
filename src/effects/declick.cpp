// Declick kernel: residual above a 1500 Hz one-pole low-pass against its slow average; a click is
// repaired when it ends or when it grows past the width limit. Called by process_effect_block.
#include "effects/declick.h"

#include <cmath>

#include "effects/level_conversions.h"

namespace tessel {
namespace {

// Finds short bursts in stereo audio and rewrites them while they still wait in a delayed ring.
// make_declick sizes one ring per channel and derives the smoothing constants. For each sample,
// declick_process stores the input, updates the residual and its average, calls repair if a click
// has just closed, then outputs an older ring entry. The channels share frame numbers that run on
// across blocks, but detect and repair separately. Detection reads the raw input, so repairs never
// feed back into it.
float catmull_rom(float p0, float p1, float p2, float p3, float t) {
    return 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t * t +
                   (3.0f * p1 - p0 - 3.0f * p2 + p3) * t * t * t);
}

// Truncates, so 14.4 gives 14; zero, negative and NaN input gives 0 rather than an undefined cast.
std::size_t to_frames(float x) { return x > 0.0f ? static_cast<std::size_t>(x) : 0; }

// Rewrites frames first..last of the channel's ring with the curve from frame first - 1 (t = 0)
// to frame last + 1 (t = 1), whose outer points are first - 2 and last + 2.
void repair(DeclickChannel& ch, std::size_t ring_length, std::uint64_t first, std::uint64_t last) {
    auto at = [&](std::uint64_t frame) -> float& { return ch.ring[frame % ring_length]; };
    const float p0 = at(first - 2), p1 = at(first - 1), p2 = at(last + 1), p3 = at(last + 2);
    // Repairing frames 100 to 102 gives a span of 4 and t = 0.25, 0.5 and 0.75 between the
    // untouched frames 99 and 103.
    const float span = static_cast<float>(last + 2 - first);
    for (std::uint64_t j = first; j <= last; ++j) {
        at(j) = catmull_rom(p0, p1, p2, p3, static_cast<float>(j - first + 1) / span);
    }
}

}  // namespace

DeclickEffect make_declick(ParamCellPtr sensitivity, ParamCellPtr max_width_ms, std::uint32_t sample_rate) {
    DeclickEffect fx;
    fx.sensitivity = std::move(sensitivity);
    fx.max_width_ms = std::move(max_width_ms);
    fx.sample_rate = sample_rate;
    const float sr = static_cast<float>(sample_rate);
    const std::size_t w = to_frames(5.0f * sr * 0.001f);
    fx.window = w < 2 ? 2 : w;
    // At frame n a repair reads back to n - W - 1 at the furthest and the output reads n - W - 7,
    // so both are still in the ring and repairs land first.
    fx.ring_length = fx.window + 15;
    fx.output_delay = fx.window + 7;
    const std::size_t ten_ms = to_frames(0.01f * sr);
    fx.warm_up = fx.window > ten_ms ? fx.window : ten_ms;
    fx.kl = 1.0f - std::exp(-9424.778f / sr);
    fx.ks = 1.0f - std::exp(-1.0f / (0.080000006f * sr));
    fx.kf = 1.0f - std::exp(-1.0f / (0.002f * sr));
    for (DeclickChannel& ch : fx.channels) ch.ring.assign(fx.ring_length, 0.0f);
    return fx;
}

// real-time
void declick_process(DeclickEffect& fx, float* block, std::size_t frames) {
    const float mw = clamp_to(fx.max_width_ms->load(), 0.3f, 5.0f);
    std::size_t m = to_frames(static_cast<float>(fx.sample_rate) * mw * 0.001f);
    if (m < 2) m = 2;
    const std::uint64_t limit = fx.window < m ? fx.window : m;
    const float sensitivity = fx.sensitivity->load();
    // Sensitivity 0 gives a factor of 10, 0.5 gives 6.5 and 1 gives 3. A click opens above d times
    // the average and counts as quiet only below half that, so it does not flicker at one
    // threshold.
    const float d = sensitivity > 1.0f ? 3.0f : 10.0f - 7.0f * at_least(sensitivity, 0.0f);
    const float release = d / 2.0f;
    const std::uint64_t start = fx.frame_counter;
    const std::size_t R = fx.ring_length;
    for (std::size_t c = 0; c < 2; ++c) {
        DeclickChannel& ch = fx.channels[c];
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint64_t n = start + i;
            const float x = block[2 * i + c];
            ch.ring[n % R] = x;
            ch.lowpass += (x - ch.lowpass) * fx.kl;
            const float r = std::fabs(x - ch.lowpass);
            if (n < fx.warm_up) {
                ch.average += (r - ch.average) * fx.kf;
            } else if (!ch.in_click) {
                ch.average += (r - ch.average) * fx.ks;
                if (r > ch.average * d + 1e-5f) {
                    ch.in_click = true;
                    ch.click_start = n;
                    ch.quiet_frames = 0;
                }
            } else {
                // The average is left alone during a click, so the burst cannot raise its own
                // threshold.
                const std::uint64_t s = ch.click_start;
                if (r < ch.average * release + 1e-5f) {
                    if (++ch.quiet_frames > 2) {
                        // The last loud frame was n - 3; frames n - 2 .. n are quiet again.
                        if (s > 1 && n - 3 >= s) repair(ch, R, s, n - 3);
                        ch.in_click = false;
                    }
                } else {
                    ch.quiet_frames = 0;
                }
                // With a limit of 14 the click closes at s + 13 and frames s to s + 11 are
                // rewritten; the newest two serve as the curve's end points.
                if (ch.in_click && n + 1 - s >= limit) {
                    if (n - 2 >= s && s > 1) repair(ch, R, s, n - 2);
                    ch.in_click = false;
                }
            }
            block[2 * i + c] = n < fx.output_delay ? 0.0f : ch.ring[(n - fx.output_delay) % R];
        }
    }
    fx.frame_counter = start + frames;
}

}  // namespace tessel
