// One producer key's lane inside one attached stream source: its private ring, drift resampler and fade state,
// and the lane map that the source shares (weakly) with its registry: the lanes in key order and, per selection
// the source attached with, the indices of the lanes it reads. Producers change the map under its lock; the block
// thread only ever tries that lock, and reads lanes by index.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sample_ring.h"
#include "dsp/resampler.h"
#include "streams/stream_selector.h"

namespace tessel {

// The speech stream's output figures, written by its source's pull and read by the status reports.
struct TtsOutputStats {
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint32_t> jitter_depth{0};   // samples
    std::atomic<std::uint32_t> jitter_target{0};  // samples
    std::atomic<bool> first_output{false};
};

inline constexpr std::size_t STREAM_BLOCK_FRAMES = 1024;

// Where a lane's conversion stands within one pull: none this block, input read and waiting, done, failed.
enum class LaneConversion : std::uint8_t { None, Pending, Done, Failed };

struct StreamLane {
    std::string key;  // the producer's key
    SampleRingConsumer ring;
    std::optional<StreamResampler> resampler;  // none only for a zero rate ("mono resampler init"); renders nothing
    std::vector<float> input;   // capacity: the resampler's largest input
    std::vector<float> output;  // capacity 1024
    std::vector<float> tail;    // the last full 1024-frame output, for the fade-out
    std::uint64_t group = 0;
    double base_ratio = 1.0;    // output rate / source rate
    double last_ratio = 1.0;    // last ratio applied to the resampler
    std::uint64_t consumed = 0;        // samples taken from the ring so far
    std::uint64_t last_position = 0;   // level + consumed at the previous pull
    std::uint64_t level = 0;           // samples waiting at this pull's measurement
    std::uint32_t stall = 0;           // pulls in a row without new samples
    bool adaptive = false;
    bool active = false;
    bool muted = false;
    std::size_t last_output = 0;       // samples rendered by the latest pull
    LaneConversion conversion = LaneConversion::None;
    std::shared_ptr<TtsOutputStats> stats;
};

// The per-block view of one group of lanes (the keys before their first ':').
struct LaneGroup {
    std::uint64_t hash = 0;
    std::uint64_t level = 0;   // the smallest level of its lanes
    std::uint64_t needed = 0;  // the largest needed input of its lanes
    std::uint64_t trim = 0;
    bool all_active = false;
    bool priming = false;
    bool underrun = false;
};

// One selection of a source (the named output of its graph node that reads it) and the lanes it reads now.
struct LaneSelection {
    StreamSelector selector;
    std::vector<std::uint32_t> lanes;  // indices into StreamLaneMap::lanes, in key order
};

// The lanes of one source, with the lock that guards them inside. The source's block thread only tries the lock
// (try_hold) and reads the lanes through what it holds; producers change them through the calls below, which wait
// for it. A lane that leaves the map is freed after the lock is released.
class StreamLaneMap {
public:
    // The map with its lock taken (or, from try_hold, perhaps not: then it is false and holds nothing); unlocks
    // when it goes.
    class Held {
    public:
        explicit operator bool() const { return lock_.owns_lock(); }
        std::vector<StreamLane>& lanes() { return map_->lanes_; }
        // Rebuilt by every pull; whoever adds a lane keeps its capacity at the lane count, so the pull never
        // allocates.
        std::vector<LaneGroup>& groups() { return map_->groups_; }
        const std::vector<LaneSelection>& selections() const { return map_->selections_; }
        // Lets go of the lock before the end of the scope.
        void unlock() { lock_.unlock(); }

    private:
        friend class StreamLaneMap;
        Held(StreamLaneMap& map, std::unique_lock<std::mutex> lock) : map_(&map), lock_(std::move(lock)) {}
        StreamLaneMap* map_;
        std::unique_lock<std::mutex> lock_;
    };

    // The source's selections, fixed from here on; room for eight groups.
    explicit StreamLaneMap(std::vector<StreamSelector> selections);

    // real-time: the map if its lock is free this moment.
    Held try_hold() { return Held(*this, std::unique_lock(lock_, std::try_to_lock)); }
    // Waits for the lock (producers, diagnostics and tests; never a block thread).
    Held hold() { return Held(*this, std::unique_lock(lock_)); }

    // Whether the source reads the lane of `key`: one of its selections selects it, or it has none (it reads every
    // key). Needs no lock: the selectors are fixed before the map is shared.
    bool reads(std::string_view key) const;
    // real-time: whether selection `selection` is a prefix selection (the selectors are fixed; no lock).
    bool prefix_selection(std::size_t selection) const;

    // What a new lane of the same group lines up with: the samples waiting in the lane of `key` and whether it
    // plays; none without such a lane.
    struct LaneState {
        std::uint64_t level = 0;
        bool active = false;
    };
    std::optional<LaneState> lane_state(std::string_view key);
    // Samples waiting in the lane of `key`, or none.
    std::optional<std::size_t> lane_level(std::string_view key);
    // Puts `lane` under its key, replacing the lane there; the selections are bound to the new indices.
    void insert(StreamLane lane);
    // Takes the lane of `key` out, if there is one.
    void erase(std::string_view key);
    // Takes every lane out (the selections then read none).
    void clear();

private:
    // Lock held.
    StreamLane* find(std::string_view key);
    void bind_selections();

    std::mutex lock_;
    std::vector<StreamLane> lanes_;  // in key order (byte order of the keys)
    std::vector<LaneGroup> groups_;
    std::vector<LaneSelection> selections_;  // the source's, fixed when it attaches
};

}  // namespace tessel
