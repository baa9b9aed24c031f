// The ASCII character tests of the debug bundle's redaction (debug_bundle.cpp and text_redaction.cpp): keys and
// credentials are matched byte by byte, whatever the locale, and a byte outside ASCII is neither letter nor digit.
#pragma once

namespace tessel::commands {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace tessel::commands
