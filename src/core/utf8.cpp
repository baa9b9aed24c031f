// The strict UTF-8 step (the well-formed table of Unicode 3.9, table 3-7) and what is built on it.
// See utf8.h for who calls it.
#include "core/utf8.h"

#include <cstdint>

namespace tessel {

// Decoding reads the length from the lead byte, checks the bytes that follow and gathers their low
// six bits. Validation and the lossy copy walk a text by the length it returns and treat 0 as a
// bad byte. Stepping back to a sequence start looks only at the continuation bit pattern and
// validates nothing; encoding works on its own.
Utf8Step decode_utf8_at(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t c = b(at);
    if (c < 0x80) return {c, 1};
    std::size_t len;
    char32_t code;
    // Bounds for the second byte only. Four lead bytes narrow them: E0 and F0 to shut out overlong
    // forms, ED surrogates, F4 values beyond U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, code = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, code = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    // Must come before the reads below, which would otherwise run past the end of a cut sequence.
    if (at + len > s.size()) return {};
    if (b(at + 1) < lo || b(at + 1) > hi) return {};
    for (std::size_t k = 1; k < len; ++k) {
        if (k > 1 && (b(at + k) < 0x80 || b(at + k) > 0xBF)) return {};
        // E2 82 AC, for example, goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (b(at + k) & 0x3F);
    }
    return {code, len};
}

std::size_t utf8_sequence_start(std::string_view text, std::size_t at) {
    for (int steps = 0; at > 0 && steps < 3 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80; ++steps) --at;
    return at;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = decode_utf8_at(text, at).length;
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = decode_utf8_at(text, at).length;
        if (n > 0) {
            out.append(text.substr(at, n));
            at += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid sequence right after the bad byte is kept; a
            // cut E2 82 gives two replacement characters.
            ++at;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t code) {
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // U+00E9 becomes C3 A9: the top bits 0x3 go into the lead byte, the low six, 0x29, into
        // the second.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace tessel
