// Loudness meter: EBU R128 loudness (R128Meter) plus whole-run sample statistics, written to the node's
// LoudnessCells for "audio://lufs". Built by build_effect, run by process_effect_block; never changes the audio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "effects/loudness_cells.h"
#include "effects/r128_meter.h"

namespace tessel {

struct LufsMeterEffect {
    std::optional<R128Meter> stereo_meter, mono_meter;
    std::vector<float> scratch;  // 2048 samples, for blocks of more than two channels
    std::shared_ptr<LoudnessCells> cells;
    double dc_sum = 0;
    double total_sumsq = 0;
    std::uint64_t total_count = 0;
    double win_sumsq = 0;
    std::uint64_t win_frames = 0;
    std::uint64_t window_frames = 14400;
    double sum_lr = 0, sum_ll = 0, sum_rr = 0;
    std::uint32_t sample_rate = 48000;
    float noise_floor = 0;
    float sample_peak = 0;
    std::uint32_t clips = 0;
    std::uint64_t r128_frames = 0;
};

LufsMeterEffect make_lufs_meter(std::shared_ptr<LoudnessCells> cells, std::uint32_t sample_rate);

// real-time: reads `length` interleaved samples of length / frames channels; writes the cells only.
void lufs_meter_process(LufsMeterEffect& fx, const float* block, std::size_t length, std::size_t frames);

}  // namespace tessel
