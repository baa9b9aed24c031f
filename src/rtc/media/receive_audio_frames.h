// The receive path of a peer's "audio" channel: one message is one network audio frame, checked, put in order per
// (peer, stream index), concealed over small losses, decoded and pushed into the session's incoming streams.
// The peer's "audio" channel's message handler holds one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rtc/session/webrtc_session.h"

namespace tessel::rtc {

// The receive path of the peer under one key of one session; it holds the session, never the peer, so a peer that
// leaves is released and its late frames find nothing.
//
// Threads: receive runs on the run time's workers, one message at a time per channel (the channel's message handler);
// it waits for the peer map (taken alone, only to find the peer), then takes the peer's stream lock (with the
// incoming streams' own inside it while a stream opens) after the map is let go; never waits for a peer or the stack.
class PeerAudioReceiver {
public:
    PeerAudioReceiver(std::shared_ptr<WebRtcSession> session, std::string peer_key)
        : session_(std::move(session)), key_(std::move(peer_key)) {}

    // Never fails towards its caller: malformed frames (short, of an unknown codec, longer than one frame of their
    // codec), frames of a peer that left and (for dashboard input) streams other than 0 are ignored; so are streams
    // at or above the peer's announced channel count (remote_stream_count: stream 0 before any announcement, never
    // more than PEER_STREAMS_MAX). Decoded samples are clamped (net_frame_decoder.h). The peer's packets, lost and
    // clamped counters are the only trace.
    boost::asio::awaitable<void> receive(std::span<const std::uint8_t> message) const;

private:
    std::shared_ptr<WebRtcSession> session_;
    std::string key_;
};

}  // namespace tessel::rtc
