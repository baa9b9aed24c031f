// Limiter kernel: instant attack to ceiling / window peak, one-pole release. The window also covers the
// frame that leaves the delay line, so a lone peak is scaled by a gain that still accounts for it.
// A block whose peaks and window all stay under the ceiling takes a quick path with the same samples:
// the delay line moves as a whole and only the release of the gain runs frame by frame.
#include "effects/limiter.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/simd.h"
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
    fx.scratch.assign(2 * fx.lookahead_frames, 0.0f);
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

// real-time: the peak of stereo frame i as the window keeps it (a NaN sample never raises it).
float frame_window_peak(const float* block, std::size_t i) {
    const float al = std::fabs(block[2 * i]), ar = std::fabs(block[2 * i + 1]);
    const float peak = al > ar ? al : ar;
    return peak >= 0.0f ? peak : 0.0f;
}

// real-time: the largest magnitude of `count` samples (a multiple of 4), NaN samples left out.
float largest_magnitude(const float* samples, std::size_t count) {
    using simd::Float4;
    // Four running maxima, so that each comparison waits for the one four vectors back only.
    Float4 most[4] = {};
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
        for (std::size_t k = 0; k < 4; ++k) most[k] = simd::larger(simd::abs(simd::load(samples + i + 4 * k)), most[k]);
    for (; i < count; i += 4) most[0] = simd::larger(simd::abs(simd::load(samples + i)), most[0]);
    const Float4 m = simd::larger(simd::larger(most[0], most[1]), simd::larger(most[2], most[3]));
    const float a = m[0] > m[1] ? m[0] : m[1], b = m[2] > m[3] ? m[2] : m[3];
    return a > b ? a : b;
}

// real-time: the block when no window peak of it can exceed the ceiling c, so every frame's target gain
// is 1: the same samples and state as the frame-by-frame loop. False (nothing touched) otherwise.
bool limiter_quiet_block(LimiterEffect& fx, float* block, std::size_t frames, float c, float r, float& smallest) {
    const std::size_t L = fx.lookahead_frames;
    // The window after the block must lie inside it, so that the queue can be rebuilt from the block.
    if (frames < L + 1 || frames % 2 != 0) return false;
    if (fx.queue_size > 0 && fx.max_queue[fx.queue_head].peak > c) return false;
    if (largest_magnitude(block, 2 * frames) > c) return false;

    // The window: the last L + 1 frame peaks as pushing them one by one would leave them, found from the
    // newest backwards (a frame stays only while no later one is as large) and placed at the ring's end.
    const std::size_t slots = fx.max_queue.size();  // L + 1
    const std::uint64_t end = fx.frame_number + frames;
    std::size_t head = slots;
    float later = -1.0f;
    for (std::size_t i = frames; i-- > frames - slots;) {
        const float peak = frame_window_peak(block, i);
        if (peak > later) {
            fx.max_queue[--head] = {end - (frames - i), peak};
            later = peak;
        }
    }
    fx.queue_head = head;
    fx.queue_size = slots - head;
    fx.frame_number = end;

    // The delay line: the L frames in it leave first, the block's first frames follow, its last L stay.
    const std::size_t w = fx.write_index;
    float* ring = fx.delay_ring.data();
    float* leaving = fx.scratch.data();
    std::memcpy(leaving, ring + 2 * w, 2 * (L - w) * sizeof(float));
    std::memcpy(leaving + 2 * (L - w), ring, 2 * w * sizeof(float));
    const std::size_t next = (w + frames) % L;  // the slot of the block's frame frames - L
    const float* staying = block + 2 * (frames - L);
    std::memcpy(ring + 2 * next, staying, 2 * (L - next) * sizeof(float));
    std::memcpy(ring, staying + 2 * (L - next), 2 * next * sizeof(float));
    std::memmove(block + 2 * L, block, 2 * (frames - L) * sizeof(float));
    std::memcpy(block, leaving, 2 * L * sizeof(float));
    fx.write_index = next;

    // The gain releases towards 1 until a step no longer moves it; from there on it holds.
    float gain = fx.gain;
    std::size_t i = 0;
    for (; i < frames; ++i) {
        const float moved = 1.0f < gain ? 1.0f : gain + (1.0f - gain) * (1.0f - r);
        if (moved == gain) break;
        gain = moved;
        block[2 * i] *= gain;
        block[2 * i + 1] *= gain;
        if (gain < smallest) smallest = gain;
    }
    if (i < frames) {
        if (gain < smallest) smallest = gain;
        if (gain != 1.0f) {
            const simd::Float4 g = simd::splat(gain);
            std::size_t at = 2 * i;
            for (; at % 4 != 0; ++at) block[at] *= gain;
            for (; at < 2 * frames; at += 4) simd::store(block + at, simd::load(block + at) * g);
        }
    }
    fx.gain = gain;
    return true;
}

}  // namespace

// real-time
void limiter_process(LimiterEffect& fx, float* block, std::size_t frames) {
    const float c = at_least(fx.ceiling->load(), 1e-6f);
    const float r = std::exp(-1.0f / (static_cast<float>(fx.sample_rate) * at_least(fx.release_ms->load(), 0.1f) * 0.001f));
    const std::size_t L = fx.lookahead_frames;
    float smallest = 1.0f;
    if (limiter_quiet_block(fx, block, frames, c, r, smallest)) {
        fx.gain_reduction->store(smallest);
        return;
    }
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
