// The one receive step of remote audio: a frame whose header the codec's reader accepted is bounded by its sender's
// stream count, judged by its stream's sequence, concealed over small losses, decoded and pushed into the incoming
// streams. The LAN receiver (per heard stream index) and the WebRTC receive path (per peer and stream index) call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/net_audio_frame.h"
#include "net/net_frame_decoder.h"
#include "net/net_sequence.h"
#include "streams/incoming_stream_registry.h"

namespace tessel::net {

// The receive state of one stream of one sender, from its first frame to its restart or its sender's end: its
// sequence judged, then its frames decoded, each behind its own lock (frames of one stream may arrive on two
// tasks at once).
class ReceivedNetStream {
public:
    ReceivedNetStream(std::string key, std::shared_ptr<StreamProducer> producer, NetFrameDecoder decoder)
        : key_(std::move(key)), producer_(std::move(producer)), decoder_(std::move(decoder)) {}

    // The stream's key in the incoming streams, as it was when the stream was made.
    const std::string& key() const { return key_; }
    StreamProducer& producer() const { return *producer_; }
    NetSequenceVerdict judge(std::uint16_t sequence);
    // Appends `lost` frames of concealment, then the frame's samples; true when any sample had to be clamped.
    bool decode(NetCodec codec, std::uint16_t lost, std::span<const std::uint8_t> payload, std::vector<float>& out);

private:
    const std::string key_;
    const std::shared_ptr<StreamProducer> producer_;
    std::mutex sequence_lock_;
    NetSequenceState sequence_;
    std::mutex decoder_lock_;
    NetFrameDecoder decoder_;
};

// A new stream `Stream` (ReceivedNetStream or a receiver's own kind of it) of `key` in `registry`, lined up at
// `first_sequence`; its decoder counts its Opus failures in the sender's `failures`.
template <class Stream = ReceivedNetStream>
std::shared_ptr<Stream> open_received_stream(IncomingStreamRegistry& registry, std::string key,
                                             std::uint16_t first_sequence, std::shared_ptr<NetDecodeFailures> failures) {
    auto producer = registry.register_stream_producer(key, first_sequence);
    return std::make_shared<Stream>(std::move(key), std::move(producer), new_net_decoder(std::move(failures)));
}

// Where one sender's stream states live (the LAN receiver's channel map, a WebRTC peer's stream map). Called by
// receive_net_frame on the thread that handles the frame.
class ReceivedNetStreams {
public:
    // The state of stream `index`, opened (open_received_stream) at `first_sequence` when there is none.
    virtual std::shared_ptr<ReceivedNetStream> stream_for(std::uint8_t index, std::uint16_t first_sequence) = 0;
    // The stream starts again: `stream` leaves the map (unless a newer state of the index replaced it) and its key
    // leaves the incoming streams, so that its next frame opens it afresh.
    virtual void restart(std::uint8_t index, const std::shared_ptr<ReceivedNetStream>& stream) = 0;

protected:
    ~ReceivedNetStreams() = default;
};

// What the step needs to know of the frame's sender.
struct NetFrameSender {
    // The sender's channel count (a LAN receiver node's own, a WebRTC peer's announced one) and the most stream
    // indexes any sender of its kind may open (LAN_STREAMS_MAX, PEER_STREAMS_MAX): remote_stream_count.
    std::uint32_t channels = 1;
    std::uint32_t most = 1;
    bool muted = false;  // the sequence moves on, nothing is decoded, played or counted as lost
    std::atomic<std::uint64_t>& lost;     // frames concealed
    std::atomic<std::uint64_t>& clamped;  // frames with a sample out of range (NET_MAX_SAMPLE_MAGNITUDE)
};

enum class NetFrameFate {
    Unopened,   // a stream index the sender may not open: no state is made for it
    Stale,      // late or duplicate: dropped
    Restarted,  // too far ahead, or the last of a burst of stale frames: the stream restarts, the frame is dropped
    Silenced,   // in order from a muted sender
    Played,
};

// The most samples one frame can push: the longest frame (NET_MAX_DECODED_SAMPLES) after the longest concealment.
inline constexpr std::size_t NET_MAX_RECEIVED_SAMPLES = NET_MAX_DECODED_SAMPLES * NET_MAX_CONCEALED_GAP;

// One frame through the step. The samples are decoded into a buffer of the calling thread, reserved for
// NET_MAX_RECEIVED_SAMPLES at its first frame and reused, so a frame allocates nothing once its stream is open.
NetFrameFate receive_net_frame(const NetFrameView& frame, ReceivedNetStreams& streams, const NetFrameSender& sender);

}  // namespace tessel::net
