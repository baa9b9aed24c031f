// Writes a floating-point number in the shortest form that reads back exactly, never with an exponent.
// Used by the JSON reader's value descriptions ("floating point `5000.0`") and by developer tools.
#include "core/plain_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessel {

std::string format_plain_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // The shortest round-trip digits come from to_chars in scientific form ("-1.2345e+03");
    // the positional layout is ours, because the fixed form does not keep them shortest.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    // Number of digits that stand before the decimal point.
    long point = static_cast<long>(exponent) + 1;
    long count = static_cast<long>(digits.size());

    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tessel
