// Writes a floating-point number in the shortest form that reads back exactly, never with an exponent.
// Used by the JSON reader's value descriptions ("floating point `5000.0`") and by developer tools.
#pragma once

#include <string>

namespace tessel {

// 5000.0 -> "5000.0", 0.1 -> "0.1", 1e23 -> "100000000000000000000000.0", 1e-7 -> "0.0000001",
// -0.0 -> "-0.0"; a whole value always ends in ".0". Non-finite values give "inf", "-inf" or "NaN".
std::string format_plain_float(double value);

}  // namespace tessel
