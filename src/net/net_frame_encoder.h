// Cuts one channel's mono 48 kHz samples into network audio frames (pcm-f32, pcm-i16 or Opus).
// One encoder per sent channel: the network sender's channel slots and the WebRTC send pump.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/value_enums.h"

struct OpusEncoder;

namespace tessel::net {

inline constexpr std::size_t NET_MAX_PACKET_BYTES = 4096;

struct OpusEncoderDeleter {
    void operator()(OpusEncoder* encoder) const;
};

struct NetFrameEncoder {
    NetCodec codec = NetCodec::PcmF32;
    std::vector<float> pending;               // samples not yet framed
    std::vector<std::uint8_t> scratch;        // payload of the frame being built, NET_MAX_PACKET_BYTES
    std::unique_ptr<OpusEncoder, OpusEncoderDeleter> opus;  // "opus" only, when its creation succeeded
};

// Where the frames of one encode call go: the stream's header bytes, its sequence counter (advanced per frame) and
// the caller's list, either owned byte vectors (LAN sender) or shared immutable buffers (WebRTC send pump).
struct NetFrameSink {
    std::uint8_t codec = 0;
    std::uint8_t stream_index = 0;
    std::uint16_t* sequence = nullptr;
    std::vector<std::vector<std::uint8_t>>* frames = nullptr;
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>* shared_frames = nullptr;
};

// Never fails: an Opus encoder that cannot be made is logged and left out (its samples are then consumed
// without frames). `opus_application` is the libopus constant.
NetFrameEncoder new_net_encoder(NetCodec codec, std::uint32_t opus_bitrate, int opus_application);

// Appends `samples` and emits every complete frame into the sink; fewer than a frame's samples wait.
void encode_net_frames(NetFrameEncoder& encoder, std::span<const float> samples, NetFrameSink& sink);

// The pcm-i16 sample of a float: clamped to [-1, 1], scaled by 32767, truncated; NaN gives 0.
std::int16_t net_i16_sample(float x);

}  // namespace tessel::net
