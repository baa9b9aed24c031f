// Click and pop repair: per channel, a residual detector finds short bursts and rewrites them with a
// Catmull-Rom curve; the output is delayed by W + 7 frames so repairs land before the audio leaves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/param_cell.h"

namespace tessel {

struct DeclickChannel {
    std::vector<float> ring;  // W + 15 samples
    float lowpass = 0.0f;
    float average = 0.0f;
    bool in_click = false;
    std::uint64_t click_start = 0;
    std::uint32_t quiet_frames = 0;
};

struct DeclickEffect {
    ParamCellPtr sensitivity, max_width_ms;
    std::size_t window = 2;         // W: frames in 5 ms
    std::size_t ring_length = 17;   // W + 15
    std::size_t output_delay = 9;   // W + 7
    std::size_t warm_up = 2;        // max(W, 10 ms)
    std::uint64_t frame_counter = 0;
    float kl = 0, ks = 0, kf = 0;
    std::uint32_t sample_rate = 48000;
    std::array<DeclickChannel, 2> channels;
};

DeclickEffect make_declick(ParamCellPtr sensitivity, ParamCellPtr max_width_ms, std::uint32_t sample_rate);

// real-time: processes `frames` stereo frames in place.
void declick_process(DeclickEffect& fx, float* block, std::size_t frames);

}  // namespace tessel
