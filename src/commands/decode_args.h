// Argument decoding of the dispatcher: each key the command declares, in catalogue order, read with its kind;
// the first failure ends the call with the fixed framing "invalid args `{key}` for command `{command}`: {detail}".
// Called by the dispatcher for every matched call (on the event loop for sync commands, in the task for async ones).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "commands/command_catalogue.h"
#include "core/expected.h"

namespace tessel::commands {

// A call's body as the shell hands it over: a JSON value (an object for every call the front-end makes) or a
// raw byte body, which no command of this program accepts.
struct RawBytes {
    std::string bytes;
};
using CallBody = std::variant<nlohmann::json, RawBytes>;

// The detail of a missing key: "command {command} missing required key {key}".
std::string missing_key_detail(std::string_view command, std::string_view key);
// The full error text for one key.
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);

// Reads one value of a kind; the JSON reader's message on failure.
Expected<ArgValue, std::string> decode_value(ArgKind kind, const nlohmann::json& value);

// All declared keys in order, or the error text of the first that fails. Undeclared keys are ignored.
Expected<CommandArgs, std::string> decode_args(const CommandSpec& spec, const CallBody& body);

}  // namespace tessel::commands
