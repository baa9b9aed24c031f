// Trims Unicode white space from both ends of a UTF-8 text.
// Used wherever a user's text is taken "with white space trimmed" (graph validation, language tags).
#include "core/white_space.h"

#include "core/utf8.h"

namespace tessel {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [code, len] = decode_utf8_at(text, begin);
        if (len == 0 || !is_unicode_white_space(code)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = utf8_sequence_start(text, end - 1);
        if (start < begin) break;
        const auto [code, len] = decode_utf8_at(text, start);
        if (len == 0 || start + len != end || !is_unicode_white_space(code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tessel
