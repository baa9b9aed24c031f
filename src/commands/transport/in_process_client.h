// The in-process transport: calls the dispatcher the way a web view would and hands back a future of the reply
// ("Command {name} not found" for unknown names). Used by tests, benchmarks and in-process tools.
#pragma once

#include <future>
#include <string>

#include "commands/dispatcher.h"

namespace tessel::commands {

class InProcessClient {
public:
    InProcessClient(Dispatcher& dispatcher, AppHandle app) : dispatcher_(dispatcher), app_(std::move(app)) {}

    // Must be called on the thread that plays the event loop: synchronous commands run inside the call.
    std::future<CommandReply> invoke(std::string name, CallBody body = nlohmann::json::object(), std::string window = "main") {
        auto promise = std::make_shared<std::promise<CommandReply>>();
        auto future = promise->get_future();
        CommandInvocation invocation;
        invocation.name = std::move(name);
        invocation.body = std::move(body);
        invocation.origin = Origin{app_, std::move(window)};
        invocation.responder = Responder([promise](CommandReply reply) { promise->set_value(std::move(reply)); });
        Responder responder = invocation.responder;
        const std::string invoked = invocation.name;
        if (!dispatcher_.dispatch_command(std::move(invocation)))
            responder.answer(CommandReply::failure(command_not_found_text(invoked)));
        return future;
    }

private:
    Dispatcher& dispatcher_;
    AppHandle app_;
};

}  // namespace tessel::commands
