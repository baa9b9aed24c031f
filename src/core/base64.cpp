// The one base64 coder: a table per alphabet, an encoder, and a strict reader that checks the complete groups first
// and the last group (up to four symbols) apart, so a stray "=" or a line break is named by its own byte and offset.
// Called by the icon reader, the plug-in state text, sign-in's callback page and PKCE values, and the handshake codes.
#include "core/base64.h"

#include <array>

namespace tessel {
namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t INVALID = 0xff;
constexpr char PAD = '=';

constexpr std::array<std::uint8_t, 256> make_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto STANDARD_TABLE = make_table(STANDARD);
constexpr auto URL_SAFE_TABLE = make_table(URL_SAFE);

Base64Fault fault(Base64Fault::Kind kind, std::size_t at, char c = 0) { return {kind, at, static_cast<unsigned char>(c)}; }

// Appends the bytes of a last group of `count` (2 to 4) symbols, or says that the last one has stray low bits.
bool append_last_group(const std::array<std::uint8_t, 4>& morsels, std::size_t count, std::vector<std::uint8_t>& out) {
    const std::size_t bytes = count * 6 / 8;
    const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                            (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    const std::uint32_t unused = bytes >= 4 ? 0 : (~std::uint32_t{0} >> (bytes * 8));
    if ((n & unused) != 0) return false;
    for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * b)));
    return true;
}

// Every complete group in [0, end): all four symbols from the table.
Expected<void, Base64Fault> read_groups(std::string_view text, std::size_t end, const std::array<std::uint8_t, 256>& table,
                                        std::vector<std::uint8_t>& out) {
    for (std::size_t at = 0; at < end; at += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t m = table[static_cast<unsigned char>(text[at + k])];
            if (m == INVALID) return Unexpected(fault(Base64Fault::Kind::Symbol, at + k, text[at + k]));
            n = (n << 6) | m;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    return {};
}

// Padded to whole groups; "=" only in the last one or two places, with nothing after it.
Expected<std::vector<std::uint8_t>, Base64Fault> read_standard(std::string_view text) {
    if (text.size() % 4 != 0) return Unexpected(fault(Base64Fault::Kind::Length, text.size()));
    std::vector<std::uint8_t> out;
    if (text.empty()) return out;
    std::size_t padding = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == PAD && at + 2 >= text.size()) {
            ++padding;
            continue;
        }
        if (padding > 0 || STANDARD_TABLE[static_cast<unsigned char>(c)] == INVALID)
            return Unexpected(fault(Base64Fault::Kind::Symbol, at, c));
    }
    const std::size_t last = text.size() - 4;
    out.reserve(text.size() / 4 * 3);
    if (auto groups = read_groups(text, last, STANDARD_TABLE, out); !groups) return Unexpected(groups.error());
    std::array<std::uint8_t, 4> morsels{};
    const std::size_t count = 4 - padding;
    for (std::size_t k = 0; k < count; ++k) morsels[k] = STANDARD_TABLE[static_cast<unsigned char>(text[last + k])];
    if (!append_last_group(morsels, count, out))
        return Unexpected(fault(Base64Fault::Kind::LastSymbol, last + count - 1, text[last + count - 1]));
    return out;
}

// Never padded; the last group may hold two to four symbols.
Expected<std::vector<std::uint8_t>, Base64Fault> read_url_safe(std::string_view text) {
    const std::size_t rem = text.size() % 4;
    // A single trailing symbol that is no base64 at all (a line feed, say) is named before the length is.
    if (rem == 1 && text.back() != PAD && URL_SAFE_TABLE[static_cast<unsigned char>(text.back())] == INVALID)
        return Unexpected(fault(Base64Fault::Kind::Symbol, text.size() - 1, text.back()));
    // Every complete group but the last; the last group (complete or not) may hold padding and is read apart.
    const std::size_t body = text.size() - rem - (rem == 0 && !text.empty() ? 4 : 0);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    if (auto groups = read_groups(text, body, URL_SAFE_TABLE, out); !groups) return Unexpected(groups.error());

    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    for (std::size_t k = 0; body + k < text.size(); ++k) {
        const char c = text[body + k];
        if (c == PAD) {
            if (k < 2) return Unexpected(fault(Base64Fault::Kind::Symbol, body + k, c));
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        if (padding > 0) return Unexpected(fault(Base64Fault::Kind::Symbol, body + first_padding, PAD));
        const std::uint8_t m = URL_SAFE_TABLE[static_cast<unsigned char>(c)];
        if (m == INVALID) return Unexpected(fault(Base64Fault::Kind::Symbol, body + k, c));
        morsels[count++] = m;
    }
    if (!text.empty() && count < 2) return Unexpected(fault(Base64Fault::Kind::Length, body + count));
    if (padding > 0) return Unexpected(fault(Base64Fault::Kind::Padding, 0));
    if (count > 0 && !append_last_group(morsels, count, out))
        return Unexpected(fault(Base64Fault::Kind::LastSymbol, body + count - 1, text[body + count - 1]));
    return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet) {
    const std::string_view symbols = alphabet == Base64Alphabet::Standard ? STANDARD : URL_SAFE;
    const bool padded = alphabet == Base64Alphabet::Standard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(symbols[(n >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(symbols[(n >> 18) & 63]);
        out.push_back(symbols[(n >> 12) & 63]);
        if (rest == 2) out.push_back(symbols[(n >> 6) & 63]);
        if (padded) out.append(3 - rest, PAD);
    }
    return out;
}

Expected<std::vector<std::uint8_t>, Base64Fault> base64_read(std::string_view text, Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::Standard ? read_standard(text) : read_url_safe(text);
}

Base64Decoded base64_decode(std::string_view text) {
    auto bytes = base64_read(text, Base64Alphabet::Standard);
    if (bytes) return {std::move(*bytes), {}};
    const Base64Fault& f = bytes.error();
    switch (f.kind) {
        case Base64Fault::Kind::Length: return {std::nullopt, "invalid length " + std::to_string(f.at)};
        case Base64Fault::Kind::LastSymbol: return {std::nullopt, "invalid last symbol at offset " + std::to_string(f.at)};
        case Base64Fault::Kind::Symbol:
        case Base64Fault::Kind::Padding: break;
    }
    return {std::nullopt, "invalid symbol at offset " + std::to_string(f.at)};
}

}  // namespace tessel
