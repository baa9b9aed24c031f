// Percent-decoding of URL parts ("%41" becomes "A").
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// The value of one hex digit (0-15), or -1 for any other character.
int hex_digit_value(char c);

// The text with every "%" followed by two hex digits replaced by that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tessel
