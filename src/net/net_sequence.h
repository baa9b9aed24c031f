// The receiver's judgement of one stream's sequence numbers: in order (with the frames lost before it), late or
// duplicate (dropped, until a burst of them resets the stream), or too far ahead (reset).
#pragma once

#include <cstdint>
#include <optional>

namespace tessel::net {

// More than this many frames missing at once is a discontinuity, not loss.
inline constexpr std::uint16_t NET_MAX_CONCEALED_GAP = 51;
// This many late or duplicate datagrams in a row mean the sender restarted.
inline constexpr std::uint32_t NET_LATE_RESET_COUNT = 24;

struct NetSequenceState {
    std::optional<std::uint16_t> last;
    std::uint32_t late = 0;
};

struct NetSequenceVerdict {
    enum class Kind { Accept, Drop, Reset } kind = Kind::Accept;
    std::uint16_t lost = 0;  // frames missing before an accepted one
};

NetSequenceVerdict judge_net_sequence(NetSequenceState& state, std::uint16_t sequence);

}  // namespace tessel::net
