// The dispatcher's arms: synchronous commands decode, run and answer inside the call; asynchronous ones move the
// invocation into a task on the command run time and do the same there. A body that throws is recorded as a panic
// and answered with an error text; the dispatcher keeps serving.
#include "commands/dispatcher.h"
#include "core/outside_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/task_failure.h"

namespace tessel::commands {

namespace {

CommandReply to_reply(const CommandOutcome& outcome) {
    if (!outcome) return CommandReply::failure(outcome.error().text, outcome.error().facts);
    // Text that is not UTF-8 is written with U+FFFD in its place, so writing a reply cannot fail.
    return CommandReply::success(outcome.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The managed state a row takes that a run may lack (the account manager), checked after the JSON arguments.
std::optional<std::string> missing_state(const CommandSpec& spec, const CommandEnvironment& env) {
    if (spec.takes_auth_manager() && !env.auth_manager)
        return "state not managed for field `authManager` on command `" + std::string(spec.name) + "`";
    return std::nullopt;
}

std::string command_failure_text(const CommandSpec& spec, const std::string& what) {
    return "command " + std::string(spec.name) + " failed: " + what;
}

// show_meter_nodes: the whole list replaces what was shown; a refused list leaves it as it was.
CommandOutcome show_meter_nodes(const CommandArgs& args, ShownNodes& shown) {
    if (args.boolean("everyNode")) {
        shown.show_every_node();
        return reply_null();
    }
    const auto& ids = args.get<std::vector<std::string>>("nodeIds");
    if (ids.size() > MAX_SHOWN_NODES) return reply_error(too_many_shown_nodes_text());
    shown.show_only(ShownNodes::Set(ids.begin(), ids.end()));
    return reply_null();
}

}  // namespace

std::string too_many_shown_nodes_text() {
    return "show_meter_nodes: at most " + std::to_string(MAX_SHOWN_NODES) + " nodes";
}

std::string command_not_found_text(std::string_view name) { return "Command " + outside_text(name) + " not found"; }

Dispatcher::Dispatcher(CommandEnvironment& env, CommandBodies bodies, ShownNodes& shown)
    : env_(env), bodies_(std::move(bodies)), shown_(shown) {}

bool Dispatcher::dispatch_command(CommandInvocation invocation) {
    const CommandSpec* spec = find_command(invocation.name);
    if (spec == nullptr) {
        const CommandSpec* internal = find_internal_command(invocation.name);
        if (internal == nullptr) return false;
        run_internal(*internal, std::move(invocation));
        return true;
    }
    if (spec->form == Form::Sync)
        run_sync(*spec, std::move(invocation));
    else
        spawn_async(*spec, std::move(invocation));
    return true;
}

void Dispatcher::run_sync(const CommandSpec& spec, CommandInvocation invocation) {
    auto args = decode_args(spec, invocation.body);
    if (!args) {
        invocation.responder.answer(CommandReply::failure(args.error()));
        return;
    }
    const SyncBody* body = bodies_.sync_body(spec);
    if (body == nullptr) {
        invocation.responder.answer(CommandReply::failure(not_available_text(spec.name)));
        return;
    }
    if (auto missing = missing_state(spec, env_)) {
        invocation.responder.answer(CommandReply::failure(*missing));
        return;
    }
    CommandCall call{spec, std::move(*args), invocation.origin.app, env_};
    CommandOutcome outcome = reply_null();
    try {
        outcome = (*body)(call);
    } catch (...) {
        const std::string what = async::report_task_failure(std::current_exception(), spec.name);
        outcome = reply_error(command_failure_text(spec, what));
    }
    invocation.responder.answer(to_reply(outcome));
}

void Dispatcher::run_internal(const CommandSpec& spec, CommandInvocation invocation) {
    auto args = decode_args(spec, invocation.body);
    if (!args) {
        invocation.responder.answer(CommandReply::failure(args.error()));
        return;
    }
    invocation.responder.answer(to_reply(show_meter_nodes(*args, shown_)));
}

void Dispatcher::spawn_async(const CommandSpec& spec, CommandInvocation invocation) {
    // The arm only moves the call into its task: the event loop is free before the command has done anything.
    if ((spec.takes & TAKES_NO_PARAMETERS) != 0) invocation.body = nlohmann::json::object();
    auto task = [](Dispatcher& self, const CommandSpec& spec,
                   CommandInvocation invocation) -> boost::asio::awaitable<void> {
        auto args = decode_args(spec, invocation.body);
        if (!args) {
            invocation.responder.answer(CommandReply::failure(args.error()));
            co_return;
        }
        const AsyncBody* body = self.bodies_.async_body(spec);
        if (body == nullptr) {
            invocation.responder.answer(CommandReply::failure(not_available_text(spec.name)));
            co_return;
        }
        if (auto missing = missing_state(spec, self.env_)) {
            invocation.responder.answer(CommandReply::failure(*missing));
            co_return;
        }
        CommandCall call{spec, std::move(*args), invocation.origin.app, self.env_};
        CommandOutcome outcome = reply_null();
        std::exception_ptr failure;
        try {
            outcome = co_await (*body)(call);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) outcome = reply_error(command_failure_text(spec, async::report_task_failure(failure, spec.name)));
        invocation.responder.answer(to_reply(outcome));
    };
    boost::asio::co_spawn(env_.executor.tasks(), task(*this, spec, std::move(invocation)), boost::asio::detached);
}

}  // namespace tessel::commands
