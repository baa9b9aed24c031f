// The one rule by which a language code (from a user, a node's data or a server) becomes the key form
// of a language. Used by graph validation of tts nodes, the text-to-speech client and the account's ticket requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// Trims white space, turns "_" into "-" and lower-cases ASCII letters; none for anything that is not a
// plausible tag (2..35 bytes, not und/auto/unknown/auto-detect, first subtag 2-3 letters, later subtags
// 2-8 letters or digits). " EN_us " -> "en-us".
std::optional<std::string> normalize_language_tag(std::string_view language);

}  // namespace tessel
