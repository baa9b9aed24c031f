// Trims Unicode white space from both ends of a UTF-8 text.
// Used wherever a user's text is taken "with white space trimmed" (graph validation, language tags).
#pragma once

#include <string_view>

namespace tessel {

// True for the 25 code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code);

// The text without leading and trailing white space; the result is a view into `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace tessel
