// The shell's facility commands by key ("plugin:<facility>|<command>"): each facility registers its handlers here
// and the invoke router calls them once the command authority has admitted the call. Used on the main thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_invocation.h"
#include "shell/command_authority.h"

namespace tessel::shell {

// A facility command: its arguments, the admitted caller, and the responder it answers (now or later).
using FacilityHandler =
    std::function<void(const nlohmann::json& args, const CallSource& source, commands::Responder responder)>;
// A facility command that answers at once: a JSON value, or throws FacilityError with the error text.
using SimpleFacilityHandler = std::function<nlohmann::json(const nlohmann::json& args, const CallSource& source)>;

struct FacilityError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class FacilityRegistry {
public:
    void add(std::string_view facility, std::string_view command, FacilityHandler handler);
    void add_simple(std::string_view facility, std::string_view command, SimpleFacilityHandler handler);
    const FacilityHandler* find(std::string_view key) const;

private:
    std::map<std::string, FacilityHandler, std::less<>> handlers_;
};

// Reads a required text argument; FacilityError naming it otherwise.
std::string text_arg(const nlohmann::json& args, const char* name);

// The reply of a JSON value.
commands::CommandReply json_reply(const nlohmann::json& value);

}  // namespace tessel::shell
