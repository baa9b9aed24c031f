// ASCII character tests and case folding, byte by byte whatever the locale: the window's toolkit applies the user's
// locale at start, and under tr_TR the C library folds "I" to itself (its lower case is the dotless "ı", which no
// single byte holds), so tolower() would turn "INFO" into "Info". A byte outside ASCII is neither letter nor digit.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

inline std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace tessel
