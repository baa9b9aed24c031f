// See invoke_router.h.
#include "shell/invoke_router.h"

#include "core/log.h"

namespace tessel::shell {

namespace {
// Sorts each call by its command prefix and sees that it is answered or handed on. Prefixed
// commands pass the authority first and then go to the registered handler; the rest must come from
// the main window's local pages before they reach the dispatcher. Refusals are logged and answered
// with the same text, while unknown commands get a "not found" failure without a log line here.
constexpr std::string_view FACILITY_PREFIX = "plugin:";
constexpr std::string_view MAIN_WINDOW = "main";

void refuse(commands::Responder& responder, const std::string& text, const CallSource& source) {
    log::warn("qova_tessel_lib::shell", "command refused",
              {log::field("window", source.window), log::field("local", source.local), log::field("error", text)});
    responder.answer(commands::CommandReply::failure(text));
}
}  // namespace

InvokeRouter::InvokeRouter(const CommandAuthority& authority, FacilityRegistry& facilities,
                           commands::Dispatcher* dispatcher, AppHandle app)
    : authority_(authority), facilities_(facilities), dispatcher_(dispatcher), app_(std::move(app)) {}

void InvokeRouter::invoke(const std::string& command, nlohmann::json args, const CallSource& source,
                          commands::Responder responder) {
    // Handlers may read members straight away, since anything else, null or an array included, has
    // become an empty object by then.
    if (!args.is_object()) args = nlohmann::json::object();
    if (std::string_view(command).substr(0, FACILITY_PREFIX.size()) == FACILITY_PREFIX) {
        // The check comes before the lookup, so a caller without permission gets the refusal text
        // even for a command that is not registered.
        if (auto refused = authority_.check(command, source)) {
            refuse(responder, *refused, source);
            return;
        }
        const auto* handler = facilities_.find(command);
        if (!handler) {
            responder.answer(commands::CommandReply::failure(commands::command_not_found_text(command)));
            return;
        }
        (*handler)(args, source, std::move(responder));
        return;
    }
    // Application commands: only the main window's own pages reach the core.
    if (source.window != MAIN_WINDOW || !source.local) {
        refuse(responder, not_allowed_text(command), source);
        return;
    }
    if (!dispatcher_) {
        responder.answer(commands::CommandReply::failure(commands::command_not_found_text(command)));
        return;
    }
    // The responder is copied rather than moved, because it is needed below if the dispatcher does
    // not take the command. The arguments are moved and must not be read after this.
    commands::CommandInvocation invocation{command, std::move(args), commands::Origin{app_, source.window},
                                           responder};
    if (!dispatcher_->dispatch_command(std::move(invocation)))
        responder.answer(commands::CommandReply::failure(commands::command_not_found_text(command)));
}

}  // namespace tessel::shell
