// The one UTF-8 decoder and encoder: a strict step over one sequence, validity, the lossy form (every byte that
// starts no valid sequence becomes U+FFFD) and the encoding of one code point. Used wherever text from outside is
// read as code points: quoting, trimming, crash records, plug-in names, the sign-in callback, log redaction.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

// One decoded sequence: its code point and its length in bytes; `length` is 0 when the bytes at the position are
// not a valid sequence (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
struct Utf8Step {
    char32_t code = 0;
    std::size_t length = 0;
};

// The sequence that starts at `at` (which must be inside `text`).
Utf8Step decode_utf8_at(std::string_view text, std::size_t at);

// The start of the sequence the byte at `at` (inside `text`) belongs to: continuation bytes are stepped back over,
// three at the most (a sequence is at most four bytes), never before the text's start. Where a text is cut or read
// backwards without splitting a character.
std::size_t utf8_sequence_start(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 form of `code`; a surrogate or a value beyond U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t code);

}  // namespace tessel
