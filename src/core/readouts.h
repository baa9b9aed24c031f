// Shared cells through which metering nodes, inputs and speakers publish values to the meter tick,
// and the probes through which sources and outputs show their counters to the watchdog.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel {

inline constexpr std::size_t MAX_METER_CHANNELS = 64;

// Cells of one level meter: written by the metering side, read (and the peaks decayed) by the meter tick.
struct LevelMeterCells {
    std::atomic<std::uint64_t> channels{0};
    std::array<std::atomic<float>, MAX_METER_CHANNELS> peaks{};
    std::array<std::atomic<float>, MAX_METER_CHANNELS> rms{};
};

struct LevelMeterReadout {
    std::string node_id;
    std::shared_ptr<LevelMeterCells> cells;
};

// A level meter for `node_id` with every cell at 0.
LevelMeterReadout new_level_meter(std::string node_id);

// The twelve cells a loudness meter writes.
struct LoudnessCells {
    std::atomic<float> momentary{-120.0f};
    std::atomic<float> shortterm{-120.0f};
    std::atomic<float> integrated{-120.0f};
    std::atomic<float> tp_l{-120.0f};
    std::atomic<float> tp_r{-120.0f};
    std::atomic<float> lra{0.0f};
    std::atomic<float> rms{-120.0f};
    std::atomic<float> noise_floor{-120.0f};
    std::atomic<float> sample_peak{-120.0f};
    std::atomic<float> dc_offset{0.0f};
    std::atomic<float> correlation{0.0f};
    std::atomic<std::uint32_t> clips{0};
};

struct LoudnessReadout {
    std::string node_id;
    std::shared_ptr<LoudnessCells> cells;
};

struct GainReductionReadout {
    std::string node_id;
    std::shared_ptr<std::atomic<float>> gain;  // current gain factor, 1 = no reduction
};

// The window a scope tap copies into: `window` frames of `channels` interleaved samples.
// The writer only tries the lock; the meter tick reads under it. Storage is sized for 64 channels up front.
struct ScopeRing {
    explicit ScopeRing(std::size_t window_frames)
        : window(window_frames), samples(window_frames * MAX_METER_CHANNELS, 0.0f) {}
    std::mutex lock;
    const std::size_t window;
    std::size_t channels = 1;
    std::size_t write_pos = 0;  // in frames
    std::vector<float> samples;
};

struct ScopeReadout {
    std::string node_id;
    std::shared_ptr<ScopeRing> ring;
    std::uint32_t sample_rate = 0;
};

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline SharedCounter new_shared_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// The watchdog's view of one ring source.
struct SourceProbe {
    std::string name;
    std::string output_id;
    std::optional<std::string> node_id;
    SharedCounter xrun_samples, stalled_samples, trimmed_samples, consumed_samples, ring_level;
    std::uint64_t channels = 0;
    std::uint64_t target_level = 0;  // frames
    // Present together for sources fed through the input broadcast.
    SharedCounter fed_samples, dropped_samples;
    std::uint32_t sample_rate = 0;
};

// The speaker's shared cells the watchdog compares with the wall clock.
struct SpeakerDeviceCounters {
    SharedCounter requested_samples, read_samples, callbacks;
    std::shared_ptr<std::atomic<std::int64_t>> target_frames;
    std::uint64_t latency_frames = 0;
};

// The watchdog's view of one output.
struct OutputProbe {
    std::string name;
    SharedCounter block_counter;
    std::uint64_t channels = 2;
    std::optional<SpeakerDeviceCounters> device;
    std::uint32_t sample_rate = 0;
};

}  // namespace tessel
