// Delay kernel: whole-frame read position, 10 ms per-block glide of the delay time, feedback into the line.
// Called by process_effect_block on the sink thread.
#include "effects/delay.h"

#include <cmath>
#include <limits>

#include "effects/effect_param_cells.h"
#include "effects/level_conversions.h"

namespace tessel {
namespace {

// Mixes each frame with one read from a circular line of interleaved stereo samples, and writes
// the input plus scaled feedback back into it. make_delay allocates the line and sets the starting
// delay; delay_process moves the delay once per block, then keeps it fixed for the block's frames.
// The write index and the gliding delay carry over between blocks.
constexpr const auto& FEEDBACK = number_param<DelayData>("feedback");
constexpr const auto& MIX = number_param<DelayData>("mix");

std::size_t saturating_frames(float x) {
    // The negated test also sends NaN to 0.
    if (!(x > 0.0f)) return 0;
    if (x >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::size_t>(x);
}

}  // namespace

DelayEffect make_delay(ParamCellPtr time_ms, ParamCellPtr feedback, ParamCellPtr mix, std::uint32_t sample_rate) {
    DelayEffect fx;
    fx.sample_rate = sample_rate;
    const std::size_t f = saturating_frames(static_cast<float>(sample_rate) * 2.0f);
    fx.buffer.assign(2 * (f < 1 ? 1 : f), 0.0f);
    // Loaded before the cell is moved away below; starting at the set time means the first block
    // has no glide from zero.
    fx.delay_frames = at_least(time_ms->load(), 1.0f) * 0.001f * static_cast<float>(sample_rate);
    fx.time_ms = std::move(time_ms);
    fx.feedback = std::move(feedback);
    fx.mix = std::move(mix);
    return fx;
}

// real-time
void delay_process(DelayEffect& fx, float* block, std::size_t frames) {
    if (frames == 0) return;
    const float sr = static_cast<float>(fx.sample_rate);
    const float target = at_most(at_least(fx.time_ms->load(), 1.0f) * 0.001f * sr, 2.0f * sr);
    // Depends on the block length, so the glide speed does not: 480 frames at 48000 Hz leave k =
    // 0.37, covering 63% of the remaining distance.
    const float k = std::exp(-static_cast<float>(frames) / (0.01f * sr));
    fx.delay_frames += (target - fx.delay_frames) * (1.0f - k);
    const std::size_t len = fx.buffer.size();  // 2F
    std::size_t d = saturating_frames(fx.delay_frames);
    if (d < 1) d = 1;
    if (2 * d > len) d = len / 2;  // never reach past the line
    const float fb = keep_in_range(FEEDBACK, fx.feedback->load());
    const float wet = keep_in_range(MIX, fx.mix->load());
    const float dry = 1.0f - wet;
    float* buf = fx.buffer.data();
    std::size_t w = fx.write_index;
    for (std::size_t i = 0; i < frames; ++i) {
        // The read precedes the write, so the longest delay, 2 * d == len, gives r == w and
        // fetches the oldest frame just before it is overwritten.
        const std::size_t r = w >= 2 * d ? w - 2 * d : w + len - 2 * d;
        const float yl = buf[r], yr = buf[r + 1];
        const float xl = block[2 * i], xr = block[2 * i + 1];
        buf[w] = xl + fb * yl;
        buf[w + 1] = xr + fb * yr;
        w += 2;
        if (w == len) w = 0;
        block[2 * i] = xl * dry + yl * wet;
        block[2 * i + 1] = xr * dry + yr * wet;
    }
    fx.write_index = w;
}

}  // namespace tessel
