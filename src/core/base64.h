// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding) through GLib: encoding, and a strict decoder
// that takes canonical padding only and no stray trailing bits. Used for icon images and saved plug-in state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The decoded bytes, or the reason the text is not canonical base64.
struct Base64Decoded {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string error;
};
Base64Decoded base64_decode(std::string_view text);

}  // namespace tessel
