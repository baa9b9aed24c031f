// One graph source node's reader of an incoming-stream registry: its lanes, target depth and drift ratio, and the
// per-block jitter control that renders them. Made by attach_stream_source; used by one block thread, as the
// plan's StreamConsumer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "streams/incoming_stream_registry.h"
#include "streams/stream_consumer.h"
#include "streams/stream_jitter_settings.h"
#include "streams/stream_lane.h"

namespace tessel {

// Holds one consumer count of a speech stream's demand; lowering it is a single atomic step.
class StreamDemandGuard {
public:
    StreamDemandGuard() = default;
    explicit StreamDemandGuard(std::shared_ptr<StreamDemand> demand);
    StreamDemandGuard(StreamDemandGuard&& other) noexcept
        : demand_(std::move(other.demand_)), counted_(std::exchange(other.counted_, false)) {}
    StreamDemandGuard& operator=(StreamDemandGuard&& other) noexcept;
    StreamDemandGuard(const StreamDemandGuard&) = delete;
    StreamDemandGuard& operator=(const StreamDemandGuard&) = delete;
    ~StreamDemandGuard() { release(); }
    // real-time: lowers the count once; later calls do nothing. The demand cell itself is freed by whoever drops
    // the guard object, never here.
    void release();

private:
    std::shared_ptr<StreamDemand> demand_;
    bool counted_ = false;
};

class StreamSource final : public StreamConsumer {
public:
    StreamSource(StreamSource&&) = default;
    StreamSource& operator=(StreamSource&&) = default;

    const StreamJitterSettings& settings() const { return settings_; }
    // Read from any thread.
    float ratio() const { return ratio_->load(std::memory_order_relaxed); }
    std::uint32_t target() const { return target_->load(std::memory_order_relaxed); }
    // real-time: one atomic decrement of a speech stream's demand; the source itself is freed with the plan.
    void release_demand() { demand_.release(); }

    // real-time: renders the next block into `dst` (C x 1024 interleaved, C = max(1, n / 1024)); tries the
    // lane-map lock only and repeats the previous block when it is busy. Allocates nothing once the source has run
    // one block.
    void pull_stream_block(std::span<float> dst) override;
    // real-time, after pull_stream_block: zeroes `dst`, then copies the latest output of the lane of selection
    // `selection` (the index of its selector at attach), the first of them for a prefix selection; silence when
    // busy or without such a lane.
    void read_stream_block(std::size_t selection, std::span<float> dst);
    // real-time, after pull_stream_block: zeroes `dst`, then adds the latest outputs of every lane of selection
    // `selection`.
    void mix_stream_blocks(std::size_t selection, std::span<float> dst);
    // real-time (the plan's view, see StreamConsumer): a prefix selection mixes its lanes, any other reads its lane.
    void read_selection_block(std::size_t selection, std::span<float> out) override;
    void release_reader_registration() override { release_demand(); }

    // Samples waiting in the lane of `key` (waits for the lane map; diagnostics and tests, never a block thread).
    std::optional<std::size_t> lane_level(std::string_view key);
    // Takes the lane map as a producer adding a lane does, until the result is dropped (tests: a block that finds
    // the map busy). Never on a block thread.
    StreamLaneMap::Held hold_lanes() { return lanes_->hold(); }

private:
    friend class IncomingStreamRegistry;  // attach_stream_source makes sources
    StreamSource() = default;

    // The steps of pull_stream_block, in the order it takes them (all real-time), on the lane map it holds from
    // measure_lanes to save_block.
    bool hold_or_reset(std::span<float> dst);
    void repeat_saved_block(std::span<float> dst) const;
    void measure_lanes(StreamLaneMap::Held& map);
    void report_speech_stats(StreamLaneMap::Held& map) const;
    void judge_groups(StreamLaneMap::Held& map, std::uint64_t target);
    void adapt(StreamLaneMap::Held& map, std::uint64_t& target);
    void read_lane_inputs(StreamLaneMap::Held& map);
    void mix_lanes(StreamLaneMap::Held& map, std::span<float> dst);
    void save_block(std::span<float> dst);

    void reset_output(std::span<float> dst);
    void control(StreamLaneMap::Held& map, std::uint64_t& target);
    void grow(std::uint64_t& target);
    void steer(std::uint64_t level, std::uint64_t target);

    StreamJitterSettings settings_;
    std::shared_ptr<StreamLaneMap> lanes_;
    std::shared_ptr<std::atomic<float>> ratio_;
    std::shared_ptr<std::atomic<std::uint32_t>> target_;
    StreamDemandGuard demand_;
    std::shared_ptr<std::atomic<bool>> hold_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::uint64_t last_generation_ = 0;
    std::uint64_t window_minimum_ = UINT64_MAX;
    double smoothed_ = -1.0;
    std::vector<float> saved_;  // the last rendered block
    std::uint32_t window_count_ = 0;
    std::uint32_t pending_ = 0;  // underrun blocks not yet turned into growth
    bool adaptive_ = false;
    bool started_ = false;
};

// The drift ratio for a smoothed level against the target: 1 inside the dead band, then 1e-6 per sample beyond
// it (fuller buffer -> read faster), within [0.998, 1.002].
double stream_drift_ratio(double smoothed, double target, double dead_band);
// The smoothed level after a new measurement: follows slowly, but jumps to a level further away than `jump`.
double smooth_stream_level(double smoothed, double level, double jump);

}  // namespace tessel
