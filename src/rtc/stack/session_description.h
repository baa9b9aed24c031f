// An offer or answer and the check every remote SDP text passes before it reaches the WebRTC stack (the stack's own
// reader accepts almost any text). Used by the handshake steps and by both stacks (webrtcbin and the test fake).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace tessel::rtc {

enum class SdpType { Offer, Answer };

struct SessionDescription {
    SdpType type = SdpType::Offer;
    std::string sdp;

    bool operator==(const SessionDescription&) const = default;
};

// "offer" or "answer".
std::string_view sdp_type_name(SdpType type);

// The media sections a description of ours has, and so the most a remote one may have: the one data-channel
// ("m=application") section. The stack makes transports and threads for every section it is offered.
inline constexpr std::size_t MAX_MEDIA_SECTIONS = 1;

// Reads `text` as an SDP offer or answer: lines of "<letter>=<value>" (LF or CRLF), beginning with "v=0", holding
// an "o=" line, an "s=" line and at least one "m=" line, at most MAX_MEDIA_SECTIONS, one of them the data-channel
// section ("m=application <port> UDP/DTLS/SCTP webrtc-datachannel", or the older "DTLS/SCTP <sctp port>", on a port
// other than 0): a description without it would leave a peer that never connects. The error text is the reason
// alone; the callers put "parse offer SDP: " or "parse answer SDP: " before it.
Expected<SessionDescription, std::string> parse_session_description(SdpType type, std::string_view text);

}  // namespace tessel::rtc
