// The network audio frame: a 4-byte header (codec, stream index, big-endian sequence) and its payload.
// Written by the frame encoder, read by the network receiver and the datagram fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "graph/value_enums.h"

namespace tessel::net {

inline constexpr std::size_t NET_FRAME_HEADER_BYTES = 4;
inline constexpr std::uint32_t NET_AUDIO_SAMPLE_RATE = 48000;

// Samples per frame the encoder cuts for a codec (and the silence a decoder falls back to).
inline constexpr std::size_t net_codec_frame_samples(NetCodec codec) {
    switch (codec) {
    case NetCodec::PcmF32: return 300;
    case NetCodec::PcmI16: return 600;
    case NetCodec::Opus: return 960;
    }
    return 960;
}

struct NetFrameView {
    NetCodec codec = NetCodec::PcmF32;
    std::uint8_t stream_index = 0;
    std::uint16_t sequence = 0;
    std::span<const std::uint8_t> payload;
};

// The header of a datagram; none when it is shorter than the header or names an unknown codec.
std::optional<NetFrameView> read_net_frame(std::span<const std::uint8_t> datagram);

// Writes the 4 header bytes at `out` (which must hold them).
void write_net_frame_header(std::uint8_t* out, std::uint8_t codec, std::uint8_t stream_index, std::uint16_t sequence);

}  // namespace tessel::net
