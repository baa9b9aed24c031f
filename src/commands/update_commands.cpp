// The update commands: check_for_updates asks the feed through the application's update service and keeps a found
// release under a resource id for the updater facility's install; diagnose_update_error repeats the check and
// returns a readable account of what went wrong, which the front-end appends to the error it shows.
#include "async/run_blocking.h"
#include "commands/command_bodies.h"
#include "core/log.h"
#include "update/update_service.h"

namespace tessel::commands {

namespace {

constexpr const char* NO_UPDATER = "the updater is not set up in this run";

// Nothing is logged: the front-end records the outcome.
boost::asio::awaitable<CommandOutcome> check_for_updates(CommandCall& call) {
    update::UpdateService* service = call.env.updates;
    if (service == nullptr) co_return reply_error(NO_UPDATER);
    auto request = async::run_blocking(call.executor().blocking(), [service] { return service->check_and_keep(); });
    auto checked = co_await std::move(request);
    if (!checked) co_return reply_error("the update check could not run");
    if (!*checked) co_return reply_error(checked->error().text);
    if (!checked->value()) co_return reply_null();
    co_return to_ordered_json(*checked->value());
}

boost::asio::awaitable<CommandOutcome> diagnose_update_error(CommandCall& call) {
    update::UpdateService* service = call.env.updates;
    std::string diagnostic = NO_UPDATER;
    if (service != nullptr) {
        auto request = async::run_blocking(call.executor().blocking(), [service] { return service->check(); });
        auto checked = co_await std::move(request);
        if (!checked)
            diagnostic = "the update check could not run";
        else if (!*checked)
            diagnostic = update::diagnostic_text(checked->error());
        else if (!checked->value())
            diagnostic = "check succeeded; no update available";
        else
            diagnostic = "check succeeded; update " + checked->value()->manifest.version + " is available";
    }
    log::error(COMMANDS_LOG_TARGET, "update check diagnostic", {log::field("diagnostic", diagnostic)});
    co_return nlohmann::ordered_json(diagnostic);
}

}  // namespace

void register_update_commands(CommandBodies& bodies) {
    bodies.set("check_for_updates", AsyncBody(check_for_updates));
    bodies.set("diagnose_update_error", AsyncBody(diagnose_update_error));
}

}  // namespace tessel::commands
