// The effect dispatcher: each arm's kernel with the block, its length and the 1024-frame count.
// Called by the plan runner on the sink thread.
#include "effects/process_effect_block.h"

#include <cassert>

#include "effects/block.h"
#include "effects/denormals.h"

namespace tessel {

// real-time
void process_effect_block(EffectKind& effect, float* block, std::size_t length, const float* sidechain,
                          std::size_t sidechain_length) {
    // Runs one effect over one block, choosing the kernel from the type the variant holds.
    // Denormals are flushed for the whole call, so the setting covers whichever kernel runs. The
    // meters and plug-ins accept other channel counts and are handled first; the remaining effects
    // share a stereo length check. The block is changed in place, and fx is a reference, so state
    // a kernel keeps in its effect lasts until the next call.
    const ScopedFlushDenormals flush;
    std::visit(
        [&](auto& fx) {
            using T = std::decay_t<decltype(fx)>;
            if constexpr (std::is_same_v<T, LevelMeterEffect>) {
                assert(length >= BLOCK_FRAMES);
                // The channel count comes from the length: 2048 samples give 2 channels. Division
                // rounds down, so the meter gets whole channels only.
                const std::size_t channels = length / BLOCK_FRAMES;
                meter_block(*fx.tap, block, channels * BLOCK_FRAMES, channels);
            } else if constexpr (std::is_same_v<T, ScopeTapEffect>) {
                assert(length >= BLOCK_FRAMES);
                scope_write(*fx.tap, block, length);
            } else if constexpr (std::is_same_v<T, LufsMeterEffect>) {
                assert(length >= BLOCK_FRAMES);
                lufs_meter_process(fx, block, length, BLOCK_FRAMES);
            } else if constexpr (std::is_same_v<T, PluginEffect>) {
                // The needed length follows the plug-in's own channel count, not stereo. Asserts
                // vanish when NDEBUG is defined, so the caller must guarantee the lengths.
                assert(length >= static_cast<std::size_t>(fx.channels) * BLOCK_FRAMES);
                plugin_effect_process(fx, block, BLOCK_FRAMES);
            } else {
                assert(length >= STEREO_BLOCK_SAMPLES);
                // These tests are settled at compile time for each type in the variant. The
                // closing static_assert depends on T, so it fires only when a type has no branch,
                // and a new effect cannot be forgotten here. Of these kernels, the compressor and
                // the noise gate receive the sidechain.
                if constexpr (std::is_same_v<T, GainEffect>) gain_process(fx, block);
                else if constexpr (std::is_same_v<T, MuteEffect>) mute_process(fx, block);
                else if constexpr (std::is_same_v<T, ChannelBalanceEffect>) channel_balance_process(fx, block);
                else if constexpr (std::is_same_v<T, SaturatorEffect>) saturator_process(fx, block);
                else if constexpr (std::is_same_v<T, EqEffect>) eq_process(fx, block, BLOCK_FRAMES);
                else if constexpr (std::is_same_v<T, LimiterEffect>) limiter_process(fx, block, BLOCK_FRAMES);
                else if constexpr (std::is_same_v<T, CompressorEffect>)
                    compressor_process(fx, block, BLOCK_FRAMES, sidechain, sidechain_length);
                else if constexpr (std::is_same_v<T, NoiseGateEffect>)
                    noise_gate_process(fx, block, BLOCK_FRAMES, sidechain, sidechain_length);
                else if constexpr (std::is_same_v<T, DelayEffect>) delay_process(fx, block, BLOCK_FRAMES);
                else if constexpr (std::is_same_v<T, ReverbEffect>) reverb_process(fx, block, BLOCK_FRAMES);
                else if constexpr (std::is_same_v<T, NoiseSuppressorEffect>) noise_suppressor_process(fx, block, BLOCK_FRAMES);
                else if constexpr (std::is_same_v<T, DeclickEffect>) declick_process(fx, block, BLOCK_FRAMES);
                else if constexpr (std::is_same_v<T, DeEsserEffect>) de_esser_process(fx, block, BLOCK_FRAMES);
                else static_assert(sizeof(T) == 0, "every arm is dispatched");
            }
        },
        effect);
}

}  // namespace tessel
