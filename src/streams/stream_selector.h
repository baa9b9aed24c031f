// What one named output of a remote-stream source reads: the lane of one key, or the sum of every lane under a
// prefix. The planner makes them from edge handles and hands them to the consumer when it attaches; from then on
// the block path names a selection by its index only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

struct StreamSelector {
    std::uint32_t prefix = 0;  // 1: every stream whose key begins with `key`
    std::string key;
    bool operator==(const StreamSelector&) const = default;
};

// Whether the lane keyed `key` feeds the selector: the same key, or for a prefix selector any key beginning with it.
bool selects(const StreamSelector& selector, std::string_view key);

}  // namespace tessel
