// Reverb kernel: mono-sum input into damped feedback combs, all-pass diffusion, width and dry/wet mix.
// Called by process_effect_block on the sink thread.
#include "effects/reverb.h"

#include "effects/level_conversions.h"

namespace tessel {
namespace {

// Each stereo frame is summed to one mono input that drives two banks, one per output channel, of
// eight parallel combs followed by four all-passes in series. The second bank's lines are all 23
// samples longer at 44.1 kHz, which makes the left and right tails differ. init_effect_state has
// to run first, since it allocates the lines that reverb_process indexes; their contents and
// positions then carry the tail from one block to the next.
constexpr std::array<std::array<std::size_t, 8>, 2> COMB_LENGTHS = {{
    {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617},
    {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640},
}};
constexpr std::array<std::array<std::size_t, 4>, 2> ALLPASS_LENGTHS = {{
    {556, 441, 341, 225},
    {579, 464, 364, 248},
}};

std::size_t scaled_length(std::size_t at_44k, std::uint32_t sample_rate) {
    const float x = static_cast<float>(at_44k) * static_cast<float>(sample_rate) / 44100.0f;
    const std::size_t n = x > 0.0f ? static_cast<std::size_t>(x) : 0;
    // A line must hold at least one sample, because reverb_process reads line[pos] before it
    // checks for the wrap. 1116 at 48 kHz gives 1214.69, cut to 1214.
    return n < 1 ? 1 : n;
}

}  // namespace

void init_effect_state(ReverbEffect& fx, ParamCellPtr room_size, ParamCellPtr damping, ParamCellPtr width,
                       ParamCellPtr mix, std::uint32_t sample_rate) {
    fx.room_size = std::move(room_size);
    fx.damping = std::move(damping);
    fx.width = std::move(width);
    fx.mix = std::move(mix);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        for (std::size_t i = 0; i < 8; ++i) fx.combs[ch][i] = {std::vector<float>(scaled_length(COMB_LENGTHS[ch][i], sample_rate), 0.0f), 0, 0.0f};
        for (std::size_t i = 0; i < 4; ++i) fx.allpasses[ch][i] = {std::vector<float>(scaled_length(ALLPASS_LENGTHS[ch][i], sample_rate), 0.0f), 0};
    }
}

// real-time
void reverb_process(ReverbEffect& fx, float* block, std::size_t frames) {
    if (frames == 0) return;
    const float room = at_least(fx.room_size->load(), 0.0f);
    const float damping = at_least(fx.damping->load(), 0.0f);
    const float wet = at_most(at_least(fx.mix->load(), 0.0f), 1.0f);
    // Feedback spans 0.7 to 0.98 and so stays below 1, which lets the tail die away; a room size
    // of 0.5 gives 0.84.
    const float feedback = room > 1.0f ? 0.98f : room * 0.28f + 0.7f;
    const float damp = damping > 1.0f ? 0.4f : damping * 0.4f;
    const float w = at_most(at_least(fx.width->load(), 0.0f), 1.0f);
    const float wet1 = (w * 0.5f + 0.5f) * wet;
    // wet1 + wet2 equals wet at every width: width 1 gives wet and 0, width 0 gives half of wet
    // each, so both sides carry the same tail.
    const float wet2 = (1.0f - w) * wet * 0.5f;
    const float dry = 1.0f - wet;
    const float damp_rest = 1.0f - damp;
    for (std::size_t i = 0; i < frames; ++i) {
        const float xl = block[2 * i], xr = block[2 * i + 1];
        const float in = (xl + xr) * 0.015f;
        float out[2];
        for (std::size_t ch = 0; ch < 2; ++ch) {
            float sum = 0.0f;
            for (ReverbComb& comb : fx.combs[ch]) {
                float* line = comb.line.data();
                const float y = line[comb.pos];
                // One-pole low-pass inside the loop: a larger damp makes high frequencies fade
                // faster on each pass.
                comb.store = comb.store * damp + y * damp_rest;
                line[comb.pos] = comb.store * feedback + in;
                if (++comb.pos == comb.line.size()) comb.pos = 0;
                sum += y;
            }
            float v = sum;
            for (ReverbAllpass& ap : fx.allpasses[ch]) {
                float* line = ap.line.data();
                const float b = line[ap.pos];
                // The line has to take v before the next statement replaces it with the stage's
                // output.
                line[ap.pos] = b * 0.5f + v;
                v = b - v;
                if (++ap.pos == ap.line.size()) ap.pos = 0;
            }
            out[ch] = v;
        }
        block[2 * i] = out[0] * wet1 + out[1] * wet2 + xl * dry;
        block[2 * i + 1] = out[1] * wet1 + out[0] * wet2 + xr * dry;
    }
}

}  // namespace tessel
