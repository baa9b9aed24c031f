// Reading a call's JSON text from outside the process with the limits every transport applies: at most 16 MiB,
// nesting at most 128 deep, valid UTF-8. Text beyond them is refused with a clear error and never reaches a body.
// Used by the JSON-line protocol (tessel-cmd, the developer bridge) and the web view transport.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace tessel::commands {

inline constexpr std::size_t MAX_CALL_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_CALL_DEPTH = 128;

// "command call is larger than 16 MiB", or "invalid command call: " and the JSON reader's text.
Expected<nlohmann::json, std::string> parse_call_text(std::string_view text);

}  // namespace tessel::commands
