// See outside_text.h.
#include "core/outside_text.h"

#include "core/utf8.h"

namespace tessel {

std::string outside_text(std::string_view value, std::size_t keep) {
    if (value.size() <= keep) return std::string(value);
    // Cut before the character the first dropped byte belongs to, so the prefix stays valid UTF-8 when the value was.
    std::size_t cut = utf8_sequence_start(value, keep);
    if (cut + decode_utf8_at(value, cut).length <= keep) cut = keep;
    std::string out(value.substr(0, cut));
    out += "\xE2\x80\xA6 (";
    out += std::to_string(value.size());
    out += " bytes)";
    return out;
}

}  // namespace tessel
