// Base64 through GLib's codec; GLib's decoder skips what it does not know, so the text is first checked to be
// canonical here, and the error text describes the first fault. Called by the icon reader and the plug-in state text.
#include "core/base64.h"

#include <glib.h>

#include <cstring>

namespace tessel {
namespace {

bool in_alphabet(char c) {
    return c != '\0' && std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c) != nullptr;
}

// Frees what GLib allocated when it leaves the scope.
struct GFreeGuard {
    void* data;
    ~GFreeGuard() { g_free(data); }
};

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    GFreeGuard guard{text};
    return std::string(text);
}

Base64Decoded base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return {std::nullopt, "invalid length " + std::to_string(text.size())};
    if (text.empty()) return {std::vector<std::uint8_t>{}, {}};
    // Padding may only fill the last one or two places, and nothing follows it.
    bool padded = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '=' && at + 2 >= text.size()) {
            padded = true;
            continue;
        }
        if (padded || !in_alphabet(c)) return {std::nullopt, "invalid symbol at offset " + std::to_string(at)};
    }
    const std::string terminated(text);
    gsize size = 0;
    guchar* decoded = g_base64_decode(terminated.c_str(), &size);
    GFreeGuard guard{decoded};
    std::vector<std::uint8_t> bytes(decoded, decoded + size);
    // With every symbol valid, a text that does not come back the same carries stray bits in its last symbol.
    const std::string again = base64_encode(bytes);
    if (again != text) {
        std::size_t at = 0;
        while (at < again.size() && again[at] == text[at]) ++at;
        return {std::nullopt, "invalid last symbol at offset " + std::to_string(at)};
    }
    return {std::move(bytes), {}};
}

}  // namespace tessel
