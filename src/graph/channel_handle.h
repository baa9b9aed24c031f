// The handle grammar of edges: "ch<N>" names one channel, "st<N>" the pair starting at channel N (1-based).
// Part of the graph model so that plans (engine/rt) carry parsed handles; the planner parses them, block
// execution uses only parsed handles. Anything else ("sidechain", "peer:...") is no channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

struct ChannelHandle {
    std::uint64_t first = 0;  // zero-based channel index
    std::uint64_t width = 1;  // 1 or 2
    bool operator==(const ChannelHandle&) const = default;
};

// "ch<N>" -> (N - 1, 1), "st<N>" -> (N - 1, 2); N is an unsigned decimal with an optional single leading "+".
// "ch0" and "st0" parse with a first channel that wraps around; every user bounds-checks against its buffers.
std::optional<ChannelHandle> parse_channel_handle(std::string_view handle);
bool is_channel_handle(std::string_view handle);
// The 1-based highest channel a handle names: N for "ch<N>", N + 1 for "st<N>".
std::optional<std::uint64_t> channel_extent(std::string_view handle);

// The unsigned number of a "ch<N>" or "st<N>" handle, whichever prefix it has.
std::optional<std::uint64_t> channel_handle_number(std::string_view handle);

}  // namespace tessel
