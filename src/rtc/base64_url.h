// Base64 with the URL and filename safe alphabet ("-" and "_"), without "=" padding, and its strict reader, whose
// descriptions reach the user inside the handshake codes' errors. Used by the manual offer and answer codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace tessel::rtc {

std::string base64_url_encode(std::span<const std::uint8_t> bytes);

// The bytes, or why the text is not canonical unpadded URL-safe base64: "Invalid symbol {byte}, offset {at}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {at}." (stray low bits) or "Invalid padding".
Expected<std::vector<std::uint8_t>, std::string> base64_url_decode(std::string_view text);

}  // namespace tessel::rtc
