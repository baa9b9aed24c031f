// A peer's "audio" channel at work: its open starts the session's send pump (once) and tells the front-end
// "audio://webrtc_connected"; its messages go to the peer's receive path; a sender task moves the frames of the
// peer's bounded queue onto it. Installed once per peer by the code that creates or receives its channels.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rtc/media/peer_frame_queue.h"
#include "rtc/media/receive_audio_frames.h"
#include "rtc/session/peer_context.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

// The object lives in the channel's handlers, which hold it; it holds the peer by its context, never the channel.
//
// Threads: install runs on the run time's workers and waits for nothing. The channel's handlers run on the workers
// one at a time in order (peer_connection.h): the open waits for nothing (it starts the pump and emits), a message
// waits as the receive path does (receive_audio_frames.h); a binary message goes to the receive path on the stack's
// own thread where the stack can (on_binary_message_now). The sender task waits for its queue and the channel.
class PeerAudioChannel {
public:
    // Wires `audio` and starts its sender; the returned end of the peer's queue is what the send pump offers
    // frames to.
    static PeerFrameSender install(const std::shared_ptr<DataChannel>& audio, const PeerContext& peer,
                                   const boost::asio::any_io_executor& executor);

    PeerAudioChannel(PeerContext peer, boost::asio::any_io_executor executor)
        : peer_(std::move(peer)), executor_(std::move(executor)), receiver_(peer_.session(), peer_.peer()) {}

private:
    boost::asio::awaitable<void> on_open() const;

    PeerContext peer_;
    boost::asio::any_io_executor executor_;
    PeerAudioReceiver receiver_;
};

}  // namespace tessel::rtc
