// Turns the payload of one network audio frame back into mono 48 kHz samples, and conceals lost frames.
// One decoder per received channel: the network receiver's channel state and the WebRTC receive tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/value_enums.h"

struct OpusDecoder;

namespace tessel::net {

inline constexpr std::size_t NET_MAX_DECODED_SAMPLES = 960;

struct OpusDecoderDeleter {
    void operator()(OpusDecoder* decoder) const;
};

struct NetFrameDecoder {
    std::vector<float> scratch;  // NET_MAX_DECODED_SAMPLES
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> opus;
    std::size_t last_frame_length = 0;  // samples of the last frame that decoded; 0 until one did
};

// The Opus decoder is made whatever the codec will be (frames carry their codec); a failure is logged and the
// decoder then turns Opus frames into silence.
NetFrameDecoder new_net_decoder();

// Appends the frame's samples to `out`; always appends something (silence of a frame when nothing decodes).
// A pcm-f32 sample that is not finite becomes 0, so a hostile datagram cannot put NaN into a pipeline.
void decode_net_frame(NetFrameDecoder& decoder, NetCodec codec, std::span<const std::uint8_t> payload,
                      std::vector<float>& out);

// Appends replacement audio for `count` lost frames: Opus concealment where it can, silence for the rest.
void conceal_lost_frames(NetFrameDecoder& decoder, NetCodec codec, std::uint16_t count, std::vector<float>& out);

}  // namespace tessel::net
