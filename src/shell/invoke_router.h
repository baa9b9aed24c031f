// Where every invoke call of a web view goes: a facility command ("plugin:<facility>|<command>") through the
// command authority to its facility, an application command to the dispatcher, both only from the main window
// showing the application's own pages. The shell's message handler calls it on the main thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "shell/command_authority.h"
#include "shell/facility_registry.h"

namespace tessel::shell {

class InvokeRouter {
public:
    // `dispatcher` may be null (a shell without the core answers application commands "not found").
    InvokeRouter(const CommandAuthority& authority, FacilityRegistry& facilities, commands::Dispatcher* dispatcher,
                 AppHandle app);

    void invoke(const std::string& command, nlohmann::json args, const CallSource& source,
                commands::Responder responder);

private:
    const CommandAuthority& authority_;
    FacilityRegistry& facilities_;
    commands::Dispatcher* dispatcher_;
    AppHandle app_;
};

}  // namespace tessel::shell
