// Jitter control of a stream source, once per block on the block thread: measure every lane, prime, grow or
// shrink the target depth, trim excess, steer the drift ratio, fade out on underruns and in afterwards, and mix
// the lanes into the block. Also the reads of one selection's lanes (by index) that run after the pull.
#include "streams/stream_source.h"

#include <algorithm>
#include <cmath>

namespace tessel {

namespace {

constexpr std::uint32_t STALL_LIMIT = 7;
constexpr double SMOOTHING = 0.007;
constexpr double RATIO_PER_SAMPLE = 0.000001;
constexpr double RATIO_MIN = 0.998;
constexpr double RATIO_MAX = 1.002;
constexpr double RATIO_EPSILON = 0.000000001;

// real-time: the lane's output becomes its last full block fading to zero.
void render_fade_out(StreamLane& lane) {
    lane.output.resize(STREAM_BLOCK_FRAMES);
    for (std::size_t i = 0; i < STREAM_BLOCK_FRAMES; ++i)
        lane.output[i] = lane.tail[i] * (1.0f - float(i + 1) / float(STREAM_BLOCK_FRAMES));
    lane.last_output = STREAM_BLOCK_FRAMES;
}

// real-time: fade out once, then nothing (the lane must prime again).
void underrun(StreamLane& lane) {
    if (lane.muted) {
        lane.active = false;
        lane.last_output = 0;
    } else {
        lane.muted = true;
        render_fade_out(lane);
    }
}

// real-time: adds output sample i to every channel of frame i.
void fan_out(const float* out, std::size_t u, std::span<float> dst) {
    const std::size_t n = dst.size();
    const std::size_t c = std::max<std::size_t>(1, n / STREAM_BLOCK_FRAMES);
    const std::size_t frames = std::min(u, (n + c - 1) / c);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t k = 0; k < c && i * c + k < n; ++k) dst[i * c + k] += out[i];
}

// real-time: the group of `hash` in this block's table, or none.
LaneGroup* find_group(std::vector<LaneGroup>& groups, std::uint64_t hash) {
    for (auto& g : groups)
        if (g.hash == hash) return &g;
    return nullptr;
}

// real-time: the input the lane's next conversion takes (none without a converter).
std::uint64_t needed_input(const StreamLane& lane) { return lane.resampler ? lane.resampler->input_frames_next() : 0; }

// real-time: converts the input of every lane that read one; a lane whose resampler moves with a later
// lane's converts together with it (the same samples as apart, the positions and rows worked out once).
void convert_lanes(std::vector<StreamLane>& lanes) {
    for (auto it = lanes.begin(); it != lanes.end(); ++it) {
        StreamLane& lane = *it;
        if (lane.conversion != LaneConversion::Pending) continue;
        StreamLane* partner = nullptr;
        for (auto other = std::next(it); other != lanes.end() && !partner; ++other)
            if (other->conversion == LaneConversion::Pending && lane.resampler->moves_with(*other->resampler))
                partner = &*other;
        if (partner) {
            resample_stream_blocks_in_step(*lane.resampler, lane.input, lane.output, *partner->resampler,
                                           partner->input, partner->output);
            partner->conversion = LaneConversion::Done;
            lane.conversion = LaneConversion::Done;
        } else {
            lane.conversion = resample_stream_block(*lane.resampler, lane.input, lane.output) ? LaneConversion::Done
                                                                                             : LaneConversion::Failed;
        }
    }
}

}  // namespace

StreamDemandGuard::StreamDemandGuard(std::shared_ptr<StreamDemand> demand) : demand_(std::move(demand)) {
    if (!demand_) return;
    counted_ = true;
    demand_->add_consumer();
}

StreamDemandGuard& StreamDemandGuard::operator=(StreamDemandGuard&& other) noexcept {
    if (this != &other) {
        release();
        demand_ = std::move(other.demand_);
        counted_ = other.counted_;
        other.counted_ = false;
    }
    return *this;
}

void StreamDemandGuard::release() {
    if (counted_ && demand_) demand_->remove_consumer();
    counted_ = false;
}

// real-time: silence now and in the saved block.
void StreamSource::reset_output(std::span<float> dst) {
    std::fill(dst.begin(), dst.end(), 0.0f);
    if (saved_.size() == dst.size()) std::fill(saved_.begin(), saved_.end(), 0.0f);
}

// real-time: the target grows by the underruns pending since it last grew.
void StreamSource::grow(std::uint64_t& target) {
    const std::uint64_t step = std::min(settings_.growth_cap, settings_.growth_base + 1024 * std::uint64_t(pending_));
    target = std::min(settings_.maximum_target, target + step);
    pending_ = 0;
}

double smooth_stream_level(double smoothed, double level, double jump) {
    if (smoothed < 0.0 || std::abs(level - smoothed) > jump) return level;
    return smoothed + (level - smoothed) * SMOOTHING;
}

double stream_drift_ratio(double smoothed, double target, double dead_band) {
    const double x = smoothed - target;
    double r = 1.0;
    if (std::abs(x) >= dead_band) r = 1.0 - (x - std::copysign(dead_band, x)) * RATIO_PER_SAMPLE;
    return std::clamp(r, RATIO_MIN, RATIO_MAX);
}

// real-time: the drift ratio for the smoothed level against the target.
void StreamSource::steer(std::uint64_t level, std::uint64_t target) {
    smoothed_ = smooth_stream_level(smoothed_, double(level), double(settings_.growth_cap));
    const double r = stream_drift_ratio(smoothed_, double(target), settings_.dead_band);
    ratio_->store(static_cast<float>(r), std::memory_order_relaxed);
}

// real-time: the target and ratio step of an adaptive source, on the group table of this block.
void StreamSource::control(StreamLaneMap::Held& map, std::uint64_t& target) {
    auto& groups = map.groups();
    const LaneGroup* driving = nullptr;
    bool priming = false;
    for (const auto& g : groups) {
        if (g.priming) {
            priming = true;
            continue;
        }
        if (!driving || g.level < driving->level) driving = &g;
    }
    const auto reset_window = [&] {
        window_minimum_ = UINT64_MAX;
        window_count_ = 0;
    };
    if (!driving) {
        if (started_ && priming) {
            ++pending_;
            reset_window();
        } else if (pending_ > 0) {
            grow(target);
        }
        return;
    }
    if (driving->level < driving->needed || (started_ && priming)) {
        ++pending_;
        reset_window();
        steer(driving->level, target);
        return;
    }
    if (pending_ > 0) {
        grow(target);
    } else {
        window_minimum_ = std::min(window_minimum_, driving->level);
        if (++window_count_ >= settings_.window) {
            const std::uint64_t floor = driving->needed + settings_.shrink_margin;
            if (window_minimum_ > floor) {
                const std::uint64_t decrease = std::min(settings_.shrink_step, window_minimum_ - floor);
                target = std::max(settings_.minimum_target, target > decrease ? target - decrease : 0);
            }
            reset_window();
        }
    }
    steer(driving->level, target);
}

// real-time: a speech stream's hold and reset generation, before anything else. A new generation forgets the saved
// block, so that a block the lane map's lock keeps from rendering repeats silence, not the stream before the reset.
// True when the stream is held: the block stays silent.
bool StreamSource::hold_or_reset(std::span<float> dst) {
    const bool held = hold_ && hold_->load(std::memory_order_acquire);
    if (generation_) {
        const std::uint64_t g = generation_->load(std::memory_order_acquire);
        if (g != last_generation_) {
            last_generation_ = g;
            reset_output(dst);
        }
    }
    if (held) reset_output(dst);
    return held;
}

// real-time: while a producer holds the lane map the block before is played again (silence when its size differs).
void StreamSource::repeat_saved_block(std::span<float> dst) const {
    if (saved_.size() == dst.size()) std::copy(saved_.begin(), saved_.end(), dst.begin());
    else std::fill(dst.begin(), dst.end(), 0.0f);
}

// real-time: what every lane holds, and the group table of this block: each group's smallest level and largest
// needed input, and whether all its lanes play. A lane without new samples for more than STALL_LIMIT blocks stops
// playing and is left out of its group.
void StreamSource::measure_lanes(StreamLaneMap::Held& map) {
    auto& groups = map.groups();
    groups.clear();
    for (auto& lane : map.lanes()) {
        lane.level = lane.ring.available();
        const std::uint64_t position = lane.level + lane.consumed;
        if (position == lane.last_position) {
            if (lane.stall <= STALL_LIMIT) ++lane.stall;
            if (lane.stall > STALL_LIMIT) {
                if (lane.stall == STALL_LIMIT + 1) lane.active = false;
                continue;
            }
        } else {
            lane.last_position = position;
            lane.stall = 0;
        }
        const std::uint64_t needed = needed_input(lane);
        if (LaneGroup* g = find_group(groups, lane.group)) {
            g->level = std::min(g->level, lane.level);
            g->needed = std::max(g->needed, needed);
            g->all_active = g->all_active && lane.active;
        } else if (groups.size() < groups.capacity()) {
            groups.push_back(LaneGroup{lane.group, lane.level, needed, 0, lane.active, false, false});
        }
    }
}

// real-time: a speech stream's figures for its status, written by the first lane with a stats cell: the target and
// the smallest level of any group.
void StreamSource::report_speech_stats(StreamLaneMap::Held& map) const {
    for (const auto& lane : map.lanes()) {
        if (!lane.stats) continue;
        std::uint64_t depth = 0;
        bool any = false;
        for (const auto& g : map.groups()) {
            depth = any ? std::min(depth, g.level) : g.level;
            any = true;
        }
        lane.stats->jitter_target.store(target_->load(std::memory_order_relaxed), std::memory_order_relaxed);
        lane.stats->jitter_depth.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, UINT32_MAX)),
                                       std::memory_order_relaxed);
        return;
    }
}

// real-time: each group's state at `target`: priming until it holds the target (and a block's input), then an
// underrun when it holds less than a block's input, or a trim down to the target when it holds more than the
// trim threshold.
void StreamSource::judge_groups(StreamLaneMap::Held& map, std::uint64_t target) {
    for (auto& g : map.groups()) {
        if (!g.all_active) {
            if (g.level < std::max(target, g.needed)) {
                g.priming = true;
                continue;
            }
            g.all_active = true;
        }
        if (g.level < g.needed) {
            g.underrun = true;
        } else {
            const std::uint64_t threshold = settings_.trim_threshold
                                                ? *settings_.trim_threshold
                                                : std::max(2 * target, settings_.trim_headroom + target);
            if (g.level > threshold) g.trim = g.level - target;
        }
    }
}

// real-time: an adaptive source's target and drift ratio step; any source counts as started once a group plays.
void StreamSource::adapt(StreamLaneMap::Held& map, std::uint64_t& target) {
    if (adaptive_) {
        control(map, target);
        target_->store(static_cast<std::uint32_t>(target), std::memory_order_relaxed);
    }
    for (const auto& g : map.groups())
        if (!g.priming) started_ = true;
}

// real-time: every lane of a playing group trims, takes the drift ratio and reads one conversion's input, or fades
// out on an underrun; its conversion waits for convert_lanes. Lanes that do not play render nothing.
void StreamSource::read_lane_inputs(StreamLaneMap::Held& map) {
    auto& groups = map.groups();
    const float ratio = ratio_->load(std::memory_order_relaxed);
    for (auto& lane : map.lanes()) {
        lane.last_output = 0;
        lane.conversion = LaneConversion::None;
        const LaneGroup* g = lane.stall > STALL_LIMIT ? nullptr : find_group(groups, lane.group);
        if (!g || g->priming) continue;
        if (g->underrun) {
            underrun(lane);
            continue;
        }
        lane.active = true;
        if (g->trim > 0) {
            const std::uint64_t drop = std::min(lane.level, g->trim);
            lane.consumed += lane.ring.skip(std::size_t(drop));
            lane.muted = true;
        }
        if (lane.adaptive && lane.resampler) {
            const double p = double(ratio) * lane.base_ratio;
            if (std::abs(p - lane.last_ratio) > RATIO_EPSILON) {
                lane.resampler->set_ratio_relative(p / lane.base_ratio);
                lane.last_ratio = p;
            }
        }
        const std::size_t needed = std::size_t(needed_input(lane));
        if (!lane.resampler || lane.ring.available() < needed) {
            if (lane.stats && !lane.muted) lane.stats->underruns.fetch_add(1, std::memory_order_relaxed);
            underrun(lane);
        } else {
            lane.input.resize(needed);
            lane.consumed += lane.ring.read(lane.input.data(), needed);
            lane.output.clear();
            lane.conversion = LaneConversion::Pending;
        }
    }
}

// real-time: after the conversions, each lane's output (faded in after a mute, its last full block kept for a
// fade-out) is added into the block in map order; a failed conversion fades out as an underrun does.
void StreamSource::mix_lanes(StreamLaneMap::Held& map, std::span<float> dst) {
    for (auto& lane : map.lanes()) {
        if (lane.conversion == LaneConversion::Failed) {
            underrun(lane);
        } else if (lane.conversion == LaneConversion::Done) {
            if (lane.stats) lane.stats->first_output.store(true, std::memory_order_relaxed);
            const std::size_t u = lane.output.size();
            if (u == STREAM_BLOCK_FRAMES) std::copy(lane.output.begin(), lane.output.end(), lane.tail.begin());
            if (lane.muted) {
                for (std::size_t i = 0; i < u; ++i) lane.output[i] *= float(i + 1) / float(u);
                lane.muted = false;
            }
            lane.last_output = u;
        }
        fan_out(lane.output.data(), std::min(lane.last_output, STREAM_BLOCK_FRAMES), dst);
    }
}

// real-time: the block kept for a block the lane map's lock keeps from rendering (room for eight channels is
// reserved at attach).
void StreamSource::save_block(std::span<float> dst) {
    saved_.resize(dst.size(), 0.0f);
    std::copy(dst.begin(), dst.end(), saved_.begin());
}

// real-time: see the file comment; tries the lane-map lock only.
void StreamSource::pull_stream_block(std::span<float> dst) {
    if (hold_or_reset(dst)) return;
    auto map = lanes_->try_hold();
    if (!map) {
        repeat_saved_block(dst);
        return;
    }
    std::fill(dst.begin(), dst.end(), 0.0f);
    measure_lanes(map);
    report_speech_stats(map);
    std::uint64_t target = target_->load(std::memory_order_relaxed);
    judge_groups(map, target);
    adapt(map, target);
    // Lanes that read their input convert only once every lane has read, so that two lanes that move in step (a
    // stereo stream's) convert together.
    read_lane_inputs(map);
    convert_lanes(map.lanes());
    mix_lanes(map, dst);
    save_block(dst);
}

void StreamSource::read_stream_block(std::size_t selection, std::span<float> dst) {
    std::fill(dst.begin(), dst.end(), 0.0f);
    auto map = lanes_->try_hold();
    if (!map) return;
    const auto& selections = map.selections();
    if (selection >= selections.size() || selections[selection].lanes.empty()) return;
    const StreamLane& lane = map.lanes()[selections[selection].lanes.front()];
    const std::size_t n = dst.size();
    const std::size_t u = lane.last_output;
    if (n > 2047) {
        const std::size_t c = n / STREAM_BLOCK_FRAMES;
        const std::size_t frames = std::min(u, (n + c - 1) / c);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t k = 0; k < c && i * c + k < n; ++k) dst[i * c + k] = lane.output[i];
    } else {
        std::copy_n(lane.output.begin(), std::min(n, u), dst.begin());
    }
}

void StreamSource::mix_stream_blocks(std::size_t selection, std::span<float> dst) {
    std::fill(dst.begin(), dst.end(), 0.0f);
    auto map = lanes_->try_hold();
    if (!map) return;
    const auto& selections = map.selections();
    if (selection >= selections.size()) return;
    for (const std::uint32_t index : selections[selection].lanes) {
        const StreamLane& lane = map.lanes()[index];
        fan_out(lane.output.data(), lane.last_output, dst);
    }
}

// real-time
void StreamSource::read_selection_block(std::size_t selection, std::span<float> out) {
    if (lanes_->prefix_selection(selection))
        mix_stream_blocks(selection, out);
    else
        read_stream_block(selection, out);
}

std::optional<std::size_t> StreamSource::lane_level(std::string_view key) { return lanes_->lane_level(key); }

}  // namespace tessel
