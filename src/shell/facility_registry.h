// The shell's facility commands by key ("plugin:<facility>|<command>"): each facility registers its handlers here
// and the invoke router calls them once the command authority has admitted the call. Used on the main thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_invocation.h"
#include "core/expected.h"
#include "shell/command_authority.h"

namespace tessel::shell {

// A facility command: its arguments, the admitted caller, and the responder it answers (now or later).
using FacilityHandler =
    std::function<void(const nlohmann::json& args, const CallSource& source, commands::Responder responder)>;

// What a facility command that answers at once returns: its JSON answer, or the error text the page reads.
using FacilityOutcome = Expected<nlohmann::json, std::string>;
inline FacilityOutcome facility_null() { return nlohmann::json(nullptr); }
inline FacilityOutcome facility_error(std::string text) { return Unexpected(std::move(text)); }

using SimpleFacilityHandler = std::function<FacilityOutcome(const nlohmann::json& args, const CallSource& source)>;

// Runs a job on another thread (the executor's blocking pool).
using RunBlocking = std::function<void(std::function<void()>)>;

class FacilityRegistry {
public:
    void add(std::string_view facility, std::string_view command, FacilityHandler handler);
    void add_simple(std::string_view facility, std::string_view command, SimpleFacilityHandler handler);
    // A simple handler that may wait on the file system or the network: it runs, and answers, in a job handed to
    // `run_blocking`, never on the calling (the window's) thread.
    void add_blocking(std::string_view facility, std::string_view command, RunBlocking run_blocking,
                      SimpleFacilityHandler handler);
    const FacilityHandler* find(std::string_view key) const;

private:
    std::map<std::string, FacilityHandler, std::less<>> handlers_;
};

// Reads a required text argument; the error names it otherwise.
Expected<std::string, std::string> text_arg(const nlohmann::json& args, const char* name);

// The reply of a JSON value.
commands::CommandReply json_reply(const nlohmann::json& value);

}  // namespace tessel::shell
