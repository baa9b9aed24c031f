// The lane map's producer-side changes: lanes kept in key order, and every selection bound to the indices of the
// lanes it reads, so that the block thread finds a selection's lanes without comparing a key.
#include "streams/stream_lane.h"

#include <algorithm>

namespace tessel {

namespace {

std::vector<StreamLane>::iterator lower_bound_of(std::vector<StreamLane>& lanes, std::string_view key) {
    return std::lower_bound(lanes.begin(), lanes.end(), key,
                            [](const StreamLane& lane, std::string_view k) { return std::string_view(lane.key) < k; });
}

}  // namespace

bool StreamLaneMap::reads(std::string_view key) const {
    if (selections.empty()) return true;
    return std::any_of(selections.begin(), selections.end(),
                       [&](const LaneSelection& selection) { return selects(selection.selector, key); });
}

StreamLane* StreamLaneMap::find(std::string_view key) {
    const auto it = lower_bound_of(lanes, key);
    return it != lanes.end() && it->key == key ? &*it : nullptr;
}

std::optional<StreamLane> StreamLaneMap::insert(StreamLane lane) {
    std::optional<StreamLane> replaced;
    const auto it = lower_bound_of(lanes, lane.key);
    if (it != lanes.end() && it->key == lane.key) {
        replaced.emplace(std::move(*it));
        *it = std::move(lane);
    } else {
        lanes.insert(it, std::move(lane));
    }
    if (groups.capacity() < lanes.size()) groups.reserve(std::max<std::size_t>(8, lanes.size()));
    bind_selections();
    return replaced;
}

std::optional<StreamLane> StreamLaneMap::erase(std::string_view key) {
    const auto it = lower_bound_of(lanes, key);
    if (it == lanes.end() || it->key != key) return std::nullopt;
    std::optional<StreamLane> taken(std::move(*it));
    lanes.erase(it);
    bind_selections();
    return taken;
}

std::vector<StreamLane> StreamLaneMap::take_all() {
    std::vector<StreamLane> taken;
    taken.swap(lanes);
    bind_selections();
    return taken;
}

void StreamLaneMap::bind_selections() {
    for (auto& selection : selections) {
        selection.lanes.clear();
        for (std::uint32_t i = 0; i < lanes.size(); ++i)
            if (selects(selection.selector, lanes[i].key)) selection.lanes.push_back(i);
    }
}

}  // namespace tessel
