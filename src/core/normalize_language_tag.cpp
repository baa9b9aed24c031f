// The one rule by which a language code (from a user, a node's data or a server) becomes the key form
// of a language. Used by graph validation of tts nodes, the text-to-speech client and the account's ticket requests.
#include "core/normalize_language_tag.h"

#include "core/white_space.h"

namespace tessel {
namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> normalize_language_tag(std::string_view language) {
    std::string tag(trim_white_space(language));
    for (char& c : tag) {
        if (c == '_') c = '-';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (tag.size() < 2 || tag.size() > 35) return std::nullopt;
    if (tag == "und" || tag == "auto" || tag == "unknown" || tag == "auto-detect") return std::nullopt;

    std::size_t start = 0;
    bool first = true;
    while (true) {
        std::size_t dash = tag.find('-', start);
        std::string_view subtag = std::string_view(tag).substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (first) {
            if (subtag.size() < 2 || subtag.size() > 3) return std::nullopt;
            for (char c : subtag) {
                if (!is_lower_letter(c)) return std::nullopt;
            }
        } else {
            if (subtag.size() < 2 || subtag.size() > 8) return std::nullopt;
            for (char c : subtag) {
                if (!is_lower_letter(c) && !is_digit(c)) return std::nullopt;
            }
        }
        if (dash == std::string::npos) break;
        start = dash + 1;
        first = false;
    }
    return tag;
}

}  // namespace tessel
