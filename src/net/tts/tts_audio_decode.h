// Turns the media socket's binary messages (headerless 16-bit little-endian mono PCM at 24 kHz, a sample possibly
// split across two messages) into float samples for the stream's registry. One decoder per media connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessel::net {

// The decoding state of one media connection: the reused output buffer and the odd byte carried over.
struct TtsPcmDecoder {
    std::vector<float> samples;         // output of the last call; storage only grows
    std::optional<std::uint8_t> carry;  // the odd last byte of the previous message

    // Forgets the output and the carried byte (after a ready frame that passed the check, and after a reset).
    void clear() {
        samples.clear();
        carry.reset();
    }
};

// Decodes one binary message: a carried byte is the low byte of the first sample, whose high byte is the message's
// first byte; then whole little-endian pairs; an odd byte left over is carried to the next message (an empty
// message keeps the carry). Each sample is its 16-bit value times 2^-15, unclamped. The result views the
// decoder's buffer and is valid until the next call. Allocates only for a message larger than any before.
std::span<const float> decode_pcm_s16le(TtsPcmDecoder& decoder, std::span<const std::uint8_t> message);

}  // namespace tessel::net
