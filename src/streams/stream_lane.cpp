// The lane map's producer-side changes: lanes kept in key order, and every selection bound to the indices of the
// lanes it reads, so that the block thread finds a selection's lanes without comparing a key.
#include "streams/stream_lane.h"

#include <algorithm>

namespace tessel {

namespace {

// Binary search that relies on the lanes being sorted by key. Without an exact match it gives the
// insertion point: with lanes "a:0" and "a:2", key "a:1" yields index 1.
std::vector<StreamLane>::iterator lower_bound_of(std::vector<StreamLane>& lanes, std::string_view key) {
    return std::lower_bound(lanes.begin(), lanes.end(), key,
                            [](const StreamLane& lane, std::string_view k) { return std::string_view(lane.key) < k; });
}

}  // namespace

StreamLaneMap::StreamLaneMap(std::vector<StreamSelector> selections) {
    groups_.reserve(8);
    selections_.reserve(selections.size());
    for (auto& selector : selections) selections_.push_back({std::move(selector), {}});
}

bool StreamLaneMap::reads(std::string_view key) const {
    if (selections_.empty()) return true;
    return std::any_of(selections_.begin(), selections_.end(),
                       [&](const LaneSelection& selection) { return selects(selection.selector, key); });
}

// An index out of range gives false, so read_selection_block takes the single-lane path, which
// checks the range again and leaves silence.
bool StreamLaneMap::prefix_selection(std::size_t selection) const {
    return selection < selections_.size() && selections_[selection].selector.prefix;
}

// The caller holds the lock, and the pointer is good only until the next insert, erase or clear,
// which move or remove lanes.
StreamLane* StreamLaneMap::find(std::string_view key) {
    const auto it = lower_bound_of(lanes_, key);
    return it != lanes_.end() && it->key == key ? &*it : nullptr;
}

std::optional<StreamLaneMap::LaneState> StreamLaneMap::lane_state(std::string_view key) {
    std::lock_guard lock(lock_);
    StreamLane* lane = find(key);
    if (!lane) return std::nullopt;
    return LaneState{lane->ring.available(), lane->active};
}

std::optional<std::size_t> StreamLaneMap::lane_level(std::string_view key) {
    std::lock_guard lock(lock_);
    StreamLane* lane = find(key);
    if (!lane) return std::nullopt;
    return lane->ring.available();
}

void StreamLaneMap::insert(StreamLane lane) {
    // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
    // released first, then the old lane's buffers are freed.
    std::optional<StreamLane> replaced;  // freed once the lock is released
    std::lock_guard lock(lock_);
    const auto it = lower_bound_of(lanes_, lane.key);
    if (it != lanes_.end() && it->key == lane.key) {
        replaced.emplace(std::move(*it));
        *it = std::move(lane);
    } else {
        lanes_.insert(it, std::move(lane));
    }
    // Each lane adds at most one group, so capacity for the lane count is enough; measure_lanes
    // drops a group that would exceed it.
    if (groups_.capacity() < lanes_.size()) groups_.reserve(std::max<std::size_t>(8, lanes_.size()));
    bind_selections();
}

void StreamLaneMap::erase(std::string_view key) {
    std::optional<StreamLane> taken;  // freed once the lock is released
    std::lock_guard lock(lock_);
    const auto it = lower_bound_of(lanes_, key);
    // An unknown key changes no index, so the bindings stay valid.
    if (it == lanes_.end() || it->key != key) return;
    taken.emplace(std::move(*it));
    lanes_.erase(it);
    bind_selections();
}

void StreamLaneMap::clear() {
    std::vector<StreamLane> taken;  // freed once the lock is released
    std::lock_guard lock(lock_);
    taken.swap(lanes_);
    bind_selections();
}

// Lock held. Rebuilds every list, since one insert or erase shifts all later indices. With lanes
// "a:0", "a:1", "b:0", prefix "a:" binds 0 and 1.
void StreamLaneMap::bind_selections() {
    for (auto& selection : selections_) {
        selection.lanes.clear();
        for (std::uint32_t i = 0; i < lanes_.size(); ++i)
            if (selects(selection.selector, lanes_[i].key)) selection.lanes.push_back(i);
    }
}

}  // namespace tessel
