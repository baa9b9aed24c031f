// Limiter kernel: instant attack to ceiling / window peak, one-pole release. The window also covers the
// frame that leaves the delay line, so a lone peak is scaled by a gain that still accounts for it.
#include "effects/limiter.h"

#include <cmath>
#include <limits>

#include "effects/level_conversions.h"

namespace tessel {

std::size_t limiter_lookahead_frames(float lookahead_ms, std::uint32_t sample_rate) {
    const float l = static_cast<float>(sample_rate) * at_least(lookahead_ms, 0.1f) / 1000.0f;
    std::size_t frames = 0;
    if (l >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
        frames = std::numeric_limits<std::uint32_t>::max();
    } else if (l > 0.0f) {
        frames = static_cast<std::size_t>(l);
    }
    return frames < 1 ? 1 : frames;
}

LimiterEffect make_limiter(ParamCellPtr ceiling, ParamCellPtr release_ms, ParamCellPtr gain_reduction,
                           float lookahead_ms, std::uint32_t sample_rate) {
    LimiterEffect fx;
    fx.ceiling = std::move(ceiling);
    fx.release_ms = std::move(release_ms);
    fx.gain_reduction = std::move(gain_reduction);
    fx.sample_rate = sample_rate;
    fx.lookahead_frames = limiter_lookahead_frames(lookahead_ms, sample_rate);
    fx.delay_ring.assign(2 * fx.lookahead_frames, 0.0f);
    fx.max_queue.assign(fx.lookahead_frames + 1, LimiterEffect::WindowPeak{0, 0.0f});
    return fx;
}

namespace {

// real-time: pushes the newest frame peak and returns the maximum of the last L + 1 peaks.
float push_window_peak(LimiterEffect& fx, float peak) {
    const std::size_t slots = fx.max_queue.size();  // L + 1
    const std::uint64_t n = fx.frame_number++;
    auto wrap = [slots](std::size_t i) { return i >= slots ? i - slots : i; };
    // Drop the front when it has left the window.
    if (fx.queue_size > 0 && fx.max_queue[fx.queue_head].frame + slots <= n) {
        fx.queue_head = wrap(fx.queue_head + 1);
        --fx.queue_size;
    }
    // Drop smaller or equal peaks from the back: they can never be the maximum again.
    while (fx.queue_size > 0 && !(fx.max_queue[wrap(fx.queue_head + fx.queue_size - 1)].peak > peak)) --fx.queue_size;
    fx.max_queue[wrap(fx.queue_head + fx.queue_size)] = {n, peak};
    ++fx.queue_size;
    return fx.max_queue[fx.queue_head].peak;
}

}  // namespace

// real-time
void limiter_process(LimiterEffect& fx, float* block, std::size_t frames) {
    const float c = at_least(fx.ceiling->load(), 1e-6f);
    const float r = std::exp(-1.0f / (static_cast<float>(fx.sample_rate) * at_least(fx.release_ms->load(), 0.1f) * 0.001f));
    const std::size_t L = fx.lookahead_frames;
    float smallest = 1.0f;
    float gain = fx.gain;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t w = fx.write_index;
        const float dl = fx.delay_ring[2 * w];
        const float dr = fx.delay_ring[2 * w + 1];
        const float xl = block[2 * i];
        const float xr = block[2 * i + 1];
        fx.delay_ring[2 * w] = xl;
        fx.delay_ring[2 * w + 1] = xr;
        const float al = std::fabs(xl), ar = std::fabs(xr);
        float peak = al > ar ? al : ar;
        if (!(peak >= 0.0f)) peak = 0.0f;  // a NaN sample never raises the window peak
        fx.write_index = w + 1 == L ? 0 : w + 1;
        const float p = push_window_peak(fx, peak);
        const float target = p > c ? c / p : 1.0f;
        if (target < gain) {
            gain = target;
        } else {
            gain = gain + (target - gain) * (1.0f - r);
        }
        block[2 * i] = dl * gain;
        block[2 * i + 1] = dr * gain;
        if (gain < smallest) smallest = gain;
    }
    fx.gain = gain;
    fx.gain_reduction->store(smallest);
}

}  // namespace tessel
