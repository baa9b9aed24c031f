// The receive path: the peer's packets are counted here; the frame itself goes through the one receive
// step every remote sender meets (net_frame_receive.h), with the peer's streams as its stream map.
#include "rtc/media/receive_audio_frames.h"

#include "net/net_audio_frame.h"
#include "net/net_frame_receive.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;

// A peer's streams as the receive step reads them: a stream is keyed by the peer's id when it opens.
class PeerStreams final : public net::ReceivedNetStreams {
public:
    PeerStreams(WebRtcSession& session, WebRtcPeer& peer) : session_(session), peer_(peer) {}

    std::shared_ptr<net::ReceivedNetStream> stream_for(std::uint8_t index, std::uint16_t first_sequence) override {
        return peer_.stream(index, [&] {
            return net::open_received_stream(*session_.streams, peer_.cells->current_id() + ":" + std::to_string(index),
                                             first_sequence, peer_.cells->decode_failures);
        });
    }
    void restart(std::uint8_t index, const std::shared_ptr<net::ReceivedNetStream>& stream) override {
        peer_.forget_stream(index, stream);
        session_.streams->reset_incoming_stream(stream->key());
    }

private:
    WebRtcSession& session_;
    WebRtcPeer& peer_;
};

}  // namespace

awaitable<void> PeerAudioReceiver::receive(std::span<const std::uint8_t> message) const {
    receive_now(message);
    co_return;
}

void PeerAudioReceiver::receive_now(std::span<const std::uint8_t> message) const {
    WebRtcSession& session = *session_;
    // Short, of an unknown codec or longer than one frame of its codec: not a frame.
    const auto frame = net::read_net_frame(message);
    if (!frame) return;
    // Dashboard input plays stream 0 of each peer only.
    if (frame->stream_index != 0 && session.identity->profile() == WebRtcProfile::DashboardInput) return;

    const auto peer = peer_.lock();
    if (!peer || peer->departed()) return;
    PeerCells& cells = *peer->cells;
    cells.packets.fetch_add(1, std::memory_order_relaxed);
    PeerStreams streams(session, *peer);
    const net::NetFrameSender sender{cells.channels.load(std::memory_order_relaxed), net::PEER_STREAMS_MAX,
                                     cells.muted.load(std::memory_order_relaxed), cells.lost, cells.clamped};
    (void)net::receive_net_frame(*frame, streams, sender);
    // The peer may have left while the frame was on its way in.
    session.end_departed_streams(*peer);
}

}  // namespace tessel::rtc
