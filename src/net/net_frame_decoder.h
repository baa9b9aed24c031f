// Turns the payload of one network audio frame back into mono 48 kHz samples, and conceals lost frames.
// One decoder per received channel: the network receiver's channel state and the WebRTC receive tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/value_enums.h"

struct OpusDecoder;

namespace tessel::net {

inline constexpr std::size_t NET_MAX_DECODED_SAMPLES = 960;
// Remote audio enters the pipeline within +-2 (6 dB above full scale): room for a codec's overshoot and a
// sender's headroom, while a hostile or broken frame (libopus turns random packets into values in the millions)
// cannot reach the recorders, effects and speakers behind the node.
inline constexpr float NET_MAX_SAMPLE_MAGNITUDE = 2.0f;

struct OpusDecoderDeleter {
    void operator()(OpusDecoder* decoder) const;
};

// Opus frames that did not decode, counted across every decoder of one sender (a WebRTC peer, a LAN receiver's
// port): "opus decode failed" is logged at the first and then at the 2nd, 4th, 8th, ... failure.
using NetDecodeFailures = std::atomic<std::uint64_t>;

struct NetFrameDecoder {
    std::vector<float> scratch;  // NET_MAX_DECODED_SAMPLES
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> opus;
    std::size_t last_frame_length = 0;  // samples of the last frame that decoded; 0 until one did
    std::shared_ptr<NetDecodeFailures> failures;
};

// The Opus decoder is made whatever the codec will be (frames carry their codec); a failure is logged and the
// decoder then turns Opus frames into silence. Decoders of one sender share `failures` (a new count without).
NetFrameDecoder new_net_decoder(std::shared_ptr<NetDecodeFailures> failures = nullptr);

// Appends the frame's samples to `out`; always appends something (silence of a frame when nothing decodes).
// A sample that is not finite becomes 0 and one beyond NET_MAX_SAMPLE_MAGNITUDE is clamped to it; true when the
// frame had such a sample.
bool decode_net_frame(NetFrameDecoder& decoder, NetCodec codec, std::span<const std::uint8_t> payload,
                      std::vector<float>& out);

// Appends replacement audio for `count` lost frames: Opus concealment where it can, silence for the rest. The
// concealment is clamped as decoded audio is; true when it had to be.
bool conceal_lost_frames(NetFrameDecoder& decoder, NetCodec codec, std::uint16_t count, std::vector<float>& out);

}  // namespace tessel::net
