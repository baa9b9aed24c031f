// The URL-safe base64 coder of the handshake codes. The reader checks the complete groups first and the last group
// (up to four symbols) apart, so a stray "=" or a line break is named by its own byte and offset.
#include "rtc/base64_url.h"

#include <array>

namespace tessel::rtc {
namespace {

// Turns bytes into unpadded URL-safe base64 and back, accepting only the one spelling the encoder
// produces. Both directions work on 24-bit groups: three bytes against four 6-bit symbols, with a
// shorter group at the end. The decoder looks symbols up in a reverse table built at compile time
// from the alphabet, so the two directions cannot disagree. It stops at the first problem it finds
// and returns a description instead of partial bytes.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Outside the symbol values 0 to 63, so it cannot be mistaken for one.
constexpr std::uint8_t INVALID = 0xff;
constexpr char PAD = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto TABLE = make_table();

// The cast keeps bytes above 127 from becoming a negative index where char is signed.
std::uint8_t morsel(char c) { return TABLE[static_cast<unsigned char>(c)]; }

// The byte is printed as a decimal number, so "=" at 5 reads "Invalid symbol 61, offset 5."
std::string invalid_symbol(std::size_t at, char c) {
    return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(at) + ".";
}

}  // namespace

std::string base64_url_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The exact length, rounded up: 1, 2 and 3 bytes give 2, 3 and 4 symbols.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(ALPHABET[(n >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bits stay zero, which the decoder insists on. The single byte 0xff gives
        // the values 63 and 48, written "_w".
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        if (rest == 2) out.push_back(ALPHABET[(n >> 6) & 63]);
    }
    return out;
}

Expected<std::vector<std::uint8_t>, std::string> base64_url_decode(std::string_view text) {
    const std::size_t rem = text.size() % 4;
    // A single trailing symbol that is no base64 at all (a line feed, say) is named before the length is.
    if (rem == 1 && text.back() != PAD && morsel(text.back()) == INVALID)
        return Unexpected(invalid_symbol(text.size() - 1, text.back()));
    // Every complete group but the last; the last group (complete or not) may hold padding and is read apart.
    const std::size_t body = text.size() - rem - (rem == 0 && !text.empty() ? 4 : 0);

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    // Length 8 leaves 4 symbols here and 4 for the tail, length 6 leaves 4 and 2, and an empty
    // text none. Padding has no table entry, so a "=" in these groups is reported as an invalid
    // symbol.
    for (std::size_t at = 0; at < body; at += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t m = morsel(text[at + k]);
            if (m == INVALID) return Unexpected(invalid_symbol(at + k, text[at + k]));
            n = (n << 6) | m;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }

    // Zeroed so that absent symbols add no bits when the tail is put together.
    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    char last_symbol = 0;
    for (std::size_t k = 0; body + k < text.size(); ++k) {
        const char c = text[body + k];
        if (c == PAD) {
            // A group needs two symbols to carry a byte, so padding cannot start earlier than its
            // third place.
            if (k < 2) return Unexpected(invalid_symbol(body + k, c));
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        // A symbol after padding makes the padding the culprit: "AA=A" names the "=" at offset 2,
        // not the final "A".
        if (padding > 0) return Unexpected(invalid_symbol(body + first_padding, PAD));
        const std::uint8_t m = morsel(c);
        if (m == INVALID) return Unexpected(invalid_symbol(body + k, c));
        last_symbol = c;
        morsels[count++] = m;
    }
    // One symbol holds 6 bits, less than a byte: "AAAAA" ends in such a tail and reports length 5.
    if (!text.empty() && count < 2) return Unexpected("Invalid input length: " + std::to_string(body + count));
    // Padding in its proper place, as in "AA==", is still refused, because the encoder writes
    // none.
    if (padding > 0) return Unexpected(std::string("Invalid padding"));

    const std::size_t tail_bytes = count * 6 / 8;
    // The symbols are aligned to the top of the word, so the first tail byte sits in bits 31 to
    // 24.
    const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                            (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // Masks the bits below the last whole byte. For "_w" one byte is used and the rest is zero;
    // "_x" leaves a bit set and is refused, as both would otherwise decode to 0xff. An empty text
    // has n zero and passes.
    const std::uint32_t unused = tail_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (tail_bytes * 8));
    if ((n & unused) != 0)
        return Unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(last_symbol)) +
                          ", offset " + std::to_string(body + count - 1) + ".");
    for (std::size_t b = 0; b < tail_bytes; ++b) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * b)));
    return out;
}

}  // namespace tessel::rtc
