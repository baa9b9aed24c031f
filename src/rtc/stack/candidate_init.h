// One ICE candidate as it travels between peers (trickled by signalling, added to a peer connection): the
// "a=candidate:" attribute text without "a=", and the media line it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessel::rtc {

struct CandidateInit {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;

    bool operator==(const CandidateInit&) const = default;
};

}  // namespace tessel::rtc
