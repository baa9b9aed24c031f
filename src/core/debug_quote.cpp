// Quotes a text the way error and log texts show it: between double quotes, with escapes.
// Used by the JSON reader's value descriptions, graph validation's node ids and AudioError's diagnostic form.
#include "core/debug_quote.h"

#include <cstdio>

#include "core/utf8.h"

namespace tessel {
namespace {

void append_code_escape(std::string& out, char32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(code));
    out += buf;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [code, len] = decode_utf8_at(text, i);
        if (len == 0) {
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        switch (code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
                    append_code_escape(out, code);
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

}  // namespace tessel
