// The receive path. Sequence numbers are judged by the network receiver's rule (net_sequence.h): a jump of more
// than 51 or a burst of 25 stale frames restarts the stream instead of concealing for long.
#include "rtc/receive_audio_frames.h"

#include <vector>

#include "net/net_audio_frame.h"
#include "net/net_frame_decoder.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;

std::shared_ptr<PeerStream> stream_of(WebRtcSession& session, WebRtcPeer& peer, std::uint8_t index,
                                      std::uint16_t sequence) {
    return peer.stream(index, [&] {
        std::string key = peer.cells->current_id() + ":" + std::to_string(index);
        auto producer = register_stream_producer(*session.streams, key, sequence);
        return std::make_shared<PeerStream>(std::move(key), std::move(producer),
                                            net::new_net_decoder(peer.cells->decode_failures));
    });
}

}  // namespace

awaitable<void> receive_audio_frame(WebRtcSession& session, const std::string& peer_key,
                                    std::span<const std::uint8_t> message) {
    // Short, of an unknown codec or longer than one frame of its codec: not a frame.
    const auto frame = net::read_net_frame(message);
    if (!frame) co_return;
    const std::uint8_t index = frame->stream_index;
    if (index != 0) {
        std::lock_guard hold(session.identity->lock);
        if (session.identity->dashboard_input) co_return;  // dashboard input plays stream 0 of each peer only
    }
    const NetCodec codec = frame->codec;
    const std::uint16_t sequence = frame->sequence;

    const auto peer = co_await session.peers.find(peer_key);
    if (!peer) co_return;
    PeerCells& cells = *peer->cells;
    cells.packets.fetch_add(1, std::memory_order_relaxed);
    // A stream the peer did not announce (or beyond what any sender may open) gets no receive state at all.
    if (!net::accepts_remote_stream(index, cells.channels.load(std::memory_order_relaxed), net::PEER_STREAMS_MAX)) co_return;

    auto stream = stream_of(session, *peer, index, sequence);
    const net::NetSequenceVerdict verdict = stream->judge(sequence);
    switch (verdict.kind) {
    case net::NetSequenceVerdict::Kind::Drop: co_return;
    case net::NetSequenceVerdict::Kind::Reset: {
        // The frame is not played: the next one starts the stream afresh.
        peer->forget_stream(index, stream);
        reset_incoming_stream(*session.streams, stream->key());
        co_return;
    }
    case net::NetSequenceVerdict::Kind::Accept: break;
    }
    if (cells.muted.load(std::memory_order_relaxed)) co_return;

    std::vector<float> samples;
    if (verdict.lost > 0) cells.lost.fetch_add(verdict.lost, std::memory_order_relaxed);
    if (stream->decode(codec, verdict.lost, frame->payload, samples))
        cells.clamped.fetch_add(1, std::memory_order_relaxed);
    push_stream_frame(stream->producer(), sequence, static_cast<std::uint16_t>(verdict.lost + 1), samples);
}

}  // namespace tessel::rtc
