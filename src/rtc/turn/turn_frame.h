// How STUN and ChannelData messages are framed on a TURN stream over TCP or TLS: the kind and lengths read from a
// message's first four bytes. Used by the TURN stream to cut its byte stream into messages and to check sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessel::rtc {

struct TurnFrameSize {
    // The message without padding: 20 + L for STUN, 4 + L for ChannelData.
    std::size_t frame_length = 0;
    // What it takes on the stream: ChannelData is padded with zero bytes to a multiple of four.
    std::size_t stream_length = 0;
};

// None unless the four bytes start a STUN message whose length is a multiple of four or a ChannelData message on a
// channel from 0x4000 to 0x4FFF.
std::optional<TurnFrameSize> turn_frame_size(const std::uint8_t* header);

}  // namespace tessel::rtc
