// The receive path of a peer's "audio" channel: one message is one network audio frame, checked, put in order per
// (peer, stream index), concealed over small losses, decoded and pushed into the session's incoming streams.
// Called by the channel's message handler, one message at a time per channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rtc/session/webrtc_session.h"

namespace tessel::rtc {

// Never fails towards its caller: malformed frames (short, of an unknown codec, longer than one frame of their
// codec), frames of a peer that left and (for dashboard input) streams other than 0 are ignored; so are streams at
// or above the peer's announced channel count (remote_stream_count: stream 0 before any announcement, never more
// than PEER_STREAMS_MAX). Decoded samples are clamped (net_frame_decoder.h). The peer's packets, lost and
// clamped counters are the only trace.
boost::asio::awaitable<void> receive_audio_frame(WebRtcSession& session, const std::string& peer_key,
                                                 std::span<const std::uint8_t> message);

}  // namespace tessel::rtc
