// The receive path of a peer's "audio" channel: one message is one network audio frame, checked, put in order per
// (peer, stream index), concealed over small losses, decoded and pushed into the session's incoming streams.
// Called by the channel's message handler, one message at a time per channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rtc/webrtc_session.h"

namespace tessel::rtc {

// Never fails towards its caller: malformed frames, frames of a peer that left and (for dashboard input) streams
// other than 0 are ignored; the peer's packets and lost counters are the only trace.
boost::asio::awaitable<void> receive_audio_frame(WebRtcSession& session, const std::string& peer_key,
                                                 std::span<const std::uint8_t> message);

}  // namespace tessel::rtc
