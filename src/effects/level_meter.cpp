// Peak and RMS metering for level-meter nodes and the engine's device meters.
// Writers are real-time threads; the single reader is the meter tick.
#include "effects/level_meter.h"

#include <algorithm>
#include <cmath>

namespace tessel {

std::shared_ptr<LevelMeterTap> new_level_meter(const std::string& node_id) {
    auto tap = std::make_shared<LevelMeterTap>();
    tap->node_id = node_id;
    return tap;
}

// real-time: fixed local arrays, relaxed atomics only.
void meter_block(LevelMeterTap& tap, const float* samples, std::size_t count, std::size_t channels) {
    if (channels == 0 || count < channels) return;
    const std::size_t m = std::min(channels, LEVEL_METER_MAX_CHANNELS);
    const std::size_t frames = count / channels;
    std::array<float, LEVEL_METER_MAX_CHANNELS> peak{};
    std::array<double, LEVEL_METER_MAX_CHANNELS> sum{};
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = samples + f * channels;
        for (std::size_t c = 0; c < m; ++c) {
            const float x = frame[c];
            const float a = std::fabs(x);
            if (a > peak[c]) peak[c] = a;  // a NaN never compares greater and is skipped
            sum[c] += static_cast<double>(x) * static_cast<double>(x);
        }
    }
    tap.channel_count.store(m, std::memory_order_relaxed);
    for (std::size_t c = 0; c < m; ++c) {
        const float stored = tap.peaks[c].load();
        if (std::isnan(stored) || peak[c] > stored) tap.peaks[c].store(peak[c]);
        tap.rms[c].store(static_cast<float>(std::sqrt(sum[c] / static_cast<double>(frames))));
    }
}

LevelReadout read_level_meter(LevelMeterTap& tap) {
    const std::size_t n =
        std::min<std::uint64_t>(tap.channel_count.load(std::memory_order_relaxed), LEVEL_METER_MAX_CHANNELS);
    LevelReadout out;
    out.peaks.reserve(n);
    out.rms.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
        const float x = tap.peaks[c].load();
        tap.peaks[c].store(x * 0.85f);
        out.peaks.push_back(x);
        out.rms.push_back(tap.rms[c].load());
    }
    return out;
}

}  // namespace tessel
