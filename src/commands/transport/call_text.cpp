// The size, nesting and encoding limits on call texts. See call_text.h.
#include "commands/transport/call_text.h"

#include "core/json_parse.h"

namespace tessel::commands {

Expected<nlohmann::json, std::string> parse_call_text(std::string_view text) {
    if (text.size() > MAX_CALL_BYTES) return Unexpected(std::string("command call is larger than 16 MiB"));
    JsonParseOptions options;
    options.max_depth = MAX_CALL_DEPTH;
    auto value = parse_json(text, options);
    if (!value) return Unexpected("invalid command call: " + value.error());
    return std::move(*value);
}

}  // namespace tessel::commands
