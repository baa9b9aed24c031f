// Peak and RMS per channel, written by real-time threads (effect blocks, device callbacks, sink loops)
// and read by the meter tick for "audio://meter".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/param_cell.h"

namespace tessel {

inline constexpr std::size_t LEVEL_METER_MAX_CHANNELS = 64;

struct LevelMeterTap {
    std::string node_id;
    std::atomic<std::uint64_t> channel_count{0};
    std::array<ParamCell, LEVEL_METER_MAX_CHANNELS> peaks;
    std::array<ParamCell, LEVEL_METER_MAX_CHANNELS> rms;
};

struct LevelReadout {
    std::vector<float> peaks;
    std::vector<float> rms;
};

std::shared_ptr<LevelMeterTap> new_level_meter(const std::string& node_id);

// real-time: no allocation, no lock. Meters `count` interleaved samples of `channels` channels.
void meter_block(LevelMeterTap& tap, const float* samples, std::size_t count, std::size_t channels);

// Meter-tick side: reports the stored peaks (then decays them by 0.85) and the last block's RMS.
LevelReadout read_level_meter(LevelMeterTap& tap);

}  // namespace tessel
