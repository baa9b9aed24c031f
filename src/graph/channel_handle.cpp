// Parsing of "ch<N>" and "st<N>" edge handles.
// The number accepts one leading "+" and digits only, and must fit 64 bits.
#include "graph/channel_handle.h"

#include <limits>

namespace tessel {

std::optional<std::uint64_t> channel_handle_number(std::string_view handle) {
    if (handle.size() < 3) return std::nullopt;
    const auto prefix = handle.substr(0, 2);
    if (prefix != "ch" && prefix != "st") return std::nullopt;
    auto digits = handle.substr(2);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = std::uint64_t(c - '0');
        // Tests before multiplying, so n * 10 + d cannot wrap. With 1844674407370955161 read so
        // far, a final 5 gives the largest 64-bit value and is accepted, while a final 6 is
        // refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<ChannelHandle> parse_channel_handle(std::string_view handle) {
    const auto n = channel_handle_number(handle);
    if (!n) return std::nullopt;
    // Handles count from one, the result from zero: "ch3" gives 2 with width 1, and "st3" gives 2
    // with width 2.
    return ChannelHandle{*n - 1, handle[0] == 'c' ? 1u : 2u};
}

bool is_channel_handle(std::string_view handle) { return channel_handle_number(handle).has_value(); }

std::optional<std::uint64_t> channel_extent(std::string_view handle) {
    const auto n = channel_handle_number(handle);
    if (!n) return std::nullopt;
    // The channel count needed to hold the handle: "ch3" needs 3, while "st3" covers channels 3
    // and 4 and needs 4.
    return handle[0] == 'c' ? *n : *n + 1;
}

}  // namespace tessel
