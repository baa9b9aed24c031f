// The receive step and a stream's two locks. Each is held alone: the sequence lock for the judgement, the decoder
// lock for concealment and decoding; the stream map's own locks are the caller's (stream_for, restart), and the
// push runs after them all.
#include "net/net_frame_receive.h"

#include <vector>

namespace tessel::net {

namespace {

// Frames are handled on several threads at once (of different senders, of one sender's streams, even two of one
// stream): a buffer per thread is reused by every frame the thread handles, and nothing suspends between the
// decode that fills it and the push that reads it.
std::vector<float>& received_samples() {
    thread_local std::vector<float> samples = [] {
        std::vector<float> reserved;
        reserved.reserve(NET_MAX_RECEIVED_SAMPLES);
        return reserved;
    }();
    samples.clear();
    return samples;
}

}  // namespace

NetSequenceVerdict ReceivedNetStream::judge(std::uint16_t sequence) {
    std::lock_guard hold(sequence_lock_);
    return judge_net_sequence(sequence_, sequence);
}

bool ReceivedNetStream::decode(NetCodec codec, std::uint16_t lost, std::span<const std::uint8_t> payload,
                               std::vector<float>& out) {
    std::lock_guard hold(decoder_lock_);
    bool clamped = false;
    if (lost > 0) clamped = conceal_lost_frames(decoder_, codec, lost, out);
    return decode_net_frame(decoder_, codec, payload, out) || clamped;
}

NetFrameFate receive_net_frame(const NetFrameView& frame, ReceivedNetStreams& streams, const NetFrameSender& sender) {
    // A stream the sender may not open would only cost memory and conversion work: it gets no state at all.
    if (!accepts_remote_stream(frame.stream_index, sender.channels, sender.most)) return NetFrameFate::Unopened;

    const auto stream = streams.stream_for(frame.stream_index, frame.sequence);
    const NetSequenceVerdict verdict = stream->judge(frame.sequence);
    switch (verdict.kind) {
    case NetSequenceVerdict::Kind::Drop: return NetFrameFate::Stale;
    case NetSequenceVerdict::Kind::Reset:
        streams.restart(frame.stream_index, stream);
        return NetFrameFate::Restarted;
    case NetSequenceVerdict::Kind::Accept: break;
    }
    if (sender.muted) return NetFrameFate::Silenced;

    auto& samples = received_samples();
    if (verdict.lost > 0) sender.lost.fetch_add(verdict.lost, std::memory_order_relaxed);
    if (stream->decode(frame.codec, verdict.lost, frame.payload, samples))
        sender.clamped.fetch_add(1, std::memory_order_relaxed);
    if (!samples.empty())
        stream->producer().push_stream_frame(frame.sequence, static_cast<std::uint16_t>(verdict.lost + 1), samples);
    return NetFrameFate::Played;
}

}  // namespace tessel::net
