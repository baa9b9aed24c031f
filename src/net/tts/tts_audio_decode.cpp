// Turns the media socket's binary messages (headerless 16-bit little-endian mono PCM at 24 kHz, a sample possibly
// split across two messages) into float samples for the stream's registry. One decoder per media connection.
#include "net/tts/tts_audio_decode.h"

namespace tessel::net {
namespace {

constexpr float SAMPLE_SCALE = 1.0f / 32768.0f;  // exactly 2^-15

float sample_of(std::uint8_t low, std::uint8_t high) {
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    return static_cast<float>(value) * SAMPLE_SCALE;
}

}  // namespace

std::span<const float> decode_pcm_s16le(TtsPcmDecoder& decoder, std::span<const std::uint8_t> message) {
    std::size_t n = message.size();
    std::optional<std::uint8_t> carried = decoder.carry;
    decoder.carry.reset();
    std::size_t capacity = carried ? (n + 1) / 2 : n / 2;
    decoder.samples.clear();
    if (decoder.samples.capacity() < capacity) decoder.samples.reserve(capacity);
    if (carried && n == 0) {
        decoder.carry = carried;
        return {};
    }
    std::size_t at = 0;
    if (carried) {
        decoder.samples.push_back(sample_of(*carried, message[0]));
        at = 1;
    }
    for (; at + 1 < n; at += 2) decoder.samples.push_back(sample_of(message[at], message[at + 1]));
    if (at < n) decoder.carry = message[at];
    return decoder.samples;
}

}  // namespace tessel::net
