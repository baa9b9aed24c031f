// Per-channel gains over one stereo block. Called by process_effect_block on the sink thread.
#include "effects/channel_balance.h"

#include "effects/block.h"

namespace tessel {

// real-time
void channel_balance_process(ChannelBalanceEffect& fx, float* block) {
    const float l = fx.left_gain->load();
    const float r = fx.right_gain->load();
    for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
        block[2 * k] *= l;
        block[2 * k + 1] *= r;
    }
}

}  // namespace tessel
