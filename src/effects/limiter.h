// Look-ahead peak limiter: the audio is delayed so that the shared stereo gain drops before a peak leaves.
// Built by build_effect, run by process_effect_block; writes its smallest gain per block to the gain-reduction cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/param_cell.h"

namespace tessel {

struct LimiterEffect {
    ParamCellPtr ceiling, release_ms;
    ParamCellPtr gain_reduction;
    std::size_t lookahead_frames = 1;  // L
    std::vector<float> delay_ring;     // 2 x L, interleaved stereo
    std::vector<float> scratch;        // 2 x L: the frames leaving the delay line in a block that moves it whole
    std::size_t write_index = 0;
    std::uint32_t sample_rate = 48000;
    float gain = 1.0f;
    // Sliding maximum over the last L + 1 frame peaks (the delay line and the frame leaving it):
    // a queue of (frame number, peak) with falling peaks, kept in a fixed ring of L + 1 slots.
    struct WindowPeak {
        std::uint64_t frame;
        float peak;
    };
    std::vector<WindowPeak> max_queue;
    std::size_t queue_head = 0, queue_size = 0;
    std::uint64_t frame_number = 0;
};

// L = max(1, sample_rate x max(lookahead_ms, 0.1) / 1000), fixed for the life of the instance.
std::size_t limiter_lookahead_frames(float lookahead_ms, std::uint32_t sample_rate);
LimiterEffect make_limiter(ParamCellPtr ceiling, ParamCellPtr release_ms, ParamCellPtr gain_reduction,
                           float lookahead_ms, std::uint32_t sample_rate);

// real-time: processes `frames` stereo frames in place; the output trails the input by L frames.
void limiter_process(LimiterEffect& fx, float* block, std::size_t frames);

}  // namespace tessel
