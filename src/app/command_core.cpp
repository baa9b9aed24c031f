// Assembling the core and its command interface over the application context. See command_core.h.
#include "app/command_core.h"

#include "core/log.h"

namespace tessel {

CommandCore::CommandCore(AppContextOptions options)
    : context_(std::make_unique<AppContext>(std::move(options))) {
    if (auto account = context_->start_account(); !account)
        log::warn("qova_tessel_lib::auth", "account not available", {log::field("error", account.error())});
    dispatcher_ = std::make_unique<commands::Dispatcher>(context_->command_environment(), commands::builtin_command_bodies());
}

}  // namespace tessel
