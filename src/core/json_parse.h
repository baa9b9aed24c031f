// Parses JSON text from outside the process into a DOM with bounded nesting, finite numbers and,
// on request, refusal of repeated keys. Used for command arguments, network messages and developer tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace tessel {

enum class DuplicateKeys : std::uint8_t {
    KeepLast,  // a repeated key replaces the earlier member (as the DOM does)
    Refuse,    // a repeated key in one object fails with "duplicate field `{key}`"
};

struct JsonParseOptions {
    // Arrays and objects may nest this deep; deeper text is refused before it can exhaust the stack
    // of anything that walks the DOM recursively (copy, compare, dump).
    std::size_t max_depth = 128;
    DuplicateKeys duplicate_keys = DuplicateKeys::KeepLast;
};

// The DOM of `text`, or a message: "invalid JSON at line {l} column {c}: {detail}" for malformed text
// (bad syntax, invalid UTF-8, trailing characters), "JSON nested deeper than {n} levels",
// "number out of range" for a number beyond the 64-bit float range, or "duplicate field `{key}`".
Expected<nlohmann::json, std::string> parse_json(std::string_view text, const JsonParseOptions& options = {});

}  // namespace tessel
