// Quotes a text the way error and log texts show it: between double quotes, with escapes.
// Used by the JSON reader's value descriptions, graph validation's node ids and AudioError's diagnostic form.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// `"` + text + `"`: a double quote or backslash gets a backslash before it; tab, carriage return,
// line feed and NUL become \t \r \n \0; other control characters (C0, DEL, C1) become \u{hex};
// a byte that is not part of valid UTF-8 becomes \u{fffd}. Everything else is kept as is.
std::string debug_quoted(std::string_view text);

// Appends the quoted form to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace tessel
