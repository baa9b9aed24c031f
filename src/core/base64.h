// Base64 (RFC 4648) in both alphabets the program speaks: the standard one ("+" and "/", "=" padding to whole
// groups) for icon images, saved plug-in state and data URLs, and the URL and filename safe one ("-" and "_", never
// padded) for the manual handshake codes and sign-in's PKCE values. One encoder and one strict reader for both:
// the reader takes canonical text only (no stray trailing bits, no white space) and says where it first is not.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace tessel {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Where a text stops being canonical base64. Each caller words it in its own texts.
struct Base64Fault {
    enum class Kind : std::uint8_t {
        Length,      // `at` is the length (standard: not whole groups; URL-safe: the symbols a short last group has)
        Symbol,      // `byte` at `at` is no symbol there (outside the alphabet, or padding where none may stand)
        LastSymbol,  // the last symbol, `byte` at `at`, carries bits that no byte uses
        Padding,     // URL-safe text ends in padding
    };
    Kind kind;
    std::size_t at = 0;
    unsigned char byte = 0;
};

// The standard alphabet's faults are read in this order: the length, then every symbol and where padding stands,
// then the last symbol's bits. The URL-safe reader names a stray symbol before the length it breaks, and padding
// last, as the handshake codes' texts have always done.
Expected<std::vector<std::uint8_t>, Base64Fault> base64_read(std::string_view text, Base64Alphabet alphabet);

// The standard alphabet with its own texts: "invalid length {n}", "invalid symbol at offset {at}", "invalid last
// symbol at offset {at}". Used by the icon reader and the plug-in state text.
struct Base64Decoded {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string error;
};
Base64Decoded base64_decode(std::string_view text);

}  // namespace tessel
