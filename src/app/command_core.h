// The core with its command interface: the application context and the dispatcher over its command environment.
// The desktop application and tessel-cmd run it and wire their window or transports to its dispatcher and events.
#pragma once

#include <memory>

#include "app/app_context.h"
#include "commands/dispatcher.h"

namespace tessel {

class CommandCore {
public:
    // Starts the account; without it the account commands answer that their state is not managed and the rest runs
    // on.
    explicit CommandCore(AppContextOptions options);

    commands::Dispatcher& dispatcher() { return *dispatcher_; }
    commands::EventFanout& events() { return context_->events(); }
    AppHandle app() const { return context_->app_handle(); }
    AppContext& context() { return *context_; }

private:
    std::unique_ptr<AppContext> context_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace tessel
