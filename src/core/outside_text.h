// Text that came from outside (a caller's argument, a peer's message, a file) quoted in an error or a log line.
// A value up to OUTSIDE_TEXT_KEEP bytes is kept whole; a longer one is cut to its first OUTSIDE_TEXT_KEEP bytes
// (never inside a character) followed by "… (<n> bytes)", so a megabyte id cannot make a megabyte reply or log
// line while a person can still recognise which value it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

inline constexpr std::size_t OUTSIDE_TEXT_KEEP = 64;

// The longest result of `outside_text`: the prefix, the ellipsis (3 bytes) and " (" + 20 digits + " bytes)".
inline constexpr std::size_t OUTSIDE_TEXT_MAX = OUTSIDE_TEXT_KEEP + 3 + 2 + 20 + 7;

// `value` itself when it has at most `keep` bytes, else its cut form as above.
std::string outside_text(std::string_view value, std::size_t keep = OUTSIDE_TEXT_KEEP);

}  // namespace tessel
