// The network audio frame: a 4-byte header (codec, stream index, big-endian sequence) and its payload.
// Written by the frame encoder, read by the network receiver and the datagram fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "graph/value_enums.h"

namespace tessel::net {

// The log target of the frame codec: the encoder's and the decoder's libopus failures.
inline constexpr std::string_view kNetCodecTarget = "qova_tessel_lib::audio::netaudio::codec";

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

// The longest payload a frame may carry: one frame of the codec as the encoder cuts it (1200 bytes of PCM, an
// Opus packet of at most 4096 bytes). A longer one is refused, so that neither its samples nor the concealment
// that repeats its length can grow with what a sender chooses.
inline constexpr std::size_t net_codec_max_payload_bytes(NetCodec codec) {
    switch (codec) {
    case NetCodec::PcmF32: return 300 * 4;
    case NetCodec::PcmI16: return 600 * 2;
    case NetCodec::Opus: return 4096;
    }
    return 4096;
}

// The most stream indexes a remote sender may open at one receiver, whatever channel count it has: each costs a
// decoder, and a ring and a converter in every source that plays it. A LAN receiver node hears up to 64 channels
// (the count its own user gave it); a WebRTC peer, of which a room holds up to 32, up to 32.
inline constexpr std::uint32_t LAN_STREAMS_MAX = 64;
inline constexpr std::uint32_t PEER_STREAMS_MAX = 32;

// How many stream indexes a receiver opens for a sender of `channels` channels (a LAN receiver node's own count, a
// WebRTC peer's announced one): at least stream 0, and at most `most` (LAN_STREAMS_MAX or PEER_STREAMS_MAX).
constexpr std::uint32_t remote_stream_count(std::uint32_t channels, std::uint32_t most) {
    return channels < 1 ? 1 : channels > most ? most : channels;
}
// Whether a frame of stream `index` is opened for a sender of `channels` channels.
constexpr bool accepts_remote_stream(std::uint8_t index, std::uint32_t channels, std::uint32_t most) {
    return index < remote_stream_count(channels, most);
}

struct NetFrameView {
    NetCodec codec = NetCodec::PcmF32;
    std::uint8_t stream_index = 0;
    std::uint16_t sequence = 0;
    std::span<const std::uint8_t> payload;
};

// The header of a datagram or message; none when it is shorter than the header, names an unknown codec or carries
// a payload longer than the codec's frame.
std::optional<NetFrameView> read_net_frame(std::span<const std::uint8_t> datagram);

// Writes the 4 header bytes at `out` (which must hold them).
void write_net_frame_header(std::uint8_t* out, std::uint8_t codec, std::uint8_t stream_index, std::uint16_t sequence);

}  // namespace tessel::net
