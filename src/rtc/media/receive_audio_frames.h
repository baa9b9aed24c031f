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

// The receive path of one peer of one session; it holds the session and the peer weakly, so a peer that leaves is
// released, and its late frames (the peer gone, or marked departed) make nothing.
//
// Threads: receive runs one message at a time per channel, on the stack's thread that delivers it (the channel's
// binary sink) or on the run time's workers (its message handler); it never takes the session's peer map: it takes
// the peer's stream lock (with the incoming streams' own inside it while a stream opens), and a stream's own locks,
// each alone; never waits for another peer, a handshake or the stack.
class PeerAudioReceiver {
public:
    PeerAudioReceiver(std::shared_ptr<WebRtcSession> session, const std::shared_ptr<WebRtcPeer>& peer)
        : session_(std::move(session)), peer_(peer) {}
    PeerAudioReceiver(std::shared_ptr<WebRtcSession> session, std::weak_ptr<WebRtcPeer> peer)
        : session_(std::move(session)), peer_(std::move(peer)) {}

    // Never fails towards its caller: malformed frames (short, of an unknown codec, longer than one frame of their
    // codec), frames of a peer that left and (for dashboard input) streams other than 0 are ignored; so are streams
    // at or above the peer's announced channel count (remote_stream_count: stream 0 before any announcement, never
    // more than PEER_STREAMS_MAX). Decoded samples are clamped (net_frame_decoder.h). The peer's packets, lost and
    // clamped counters are the only trace.
    void receive_now(std::span<const std::uint8_t> message) const;
    // The same, as the message handler's task.
    boost::asio::awaitable<void> receive(std::span<const std::uint8_t> message) const;

private:
    std::shared_ptr<WebRtcSession> session_;
    std::weak_ptr<WebRtcPeer> peer_;
};

}  // namespace tessel::rtc
