// Reading and writing the 4-byte header of a network audio frame.
// The receivers (LAN and WebRTC) check every frame through read_net_frame before it touches any per-stream state.
#include "net/net_audio_frame.h"

namespace tessel::net {

std::optional<NetFrameView> read_net_frame(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < NET_FRAME_HEADER_BYTES) return std::nullopt;
    if (datagram[0] > static_cast<std::uint8_t>(NetCodec::Opus)) return std::nullopt;
    NetFrameView v;
    v.codec = static_cast<NetCodec>(datagram[0]);
    v.stream_index = datagram[1];
    v.sequence = static_cast<std::uint16_t>((std::uint16_t(datagram[2]) << 8) | datagram[3]);
    v.payload = datagram.subspan(NET_FRAME_HEADER_BYTES);
    if (v.payload.size() > net_codec_max_payload_bytes(v.codec)) return std::nullopt;
    return v;
}

void write_net_frame_header(std::uint8_t* out, std::uint8_t codec, std::uint8_t stream_index, std::uint16_t sequence) {
    out[0] = codec;
    out[1] = stream_index;
    out[2] = static_cast<std::uint8_t>(sequence >> 8);
    out[3] = static_cast<std::uint8_t>(sequence & 0xff);
}

}  // namespace tessel::net
