// The core with its command interface: the application context (audio host, audio thread, device services) with
// the event fan-out, the command run time and the dispatcher on top. The desktop application and tessel-cmd run it.
#pragma once

#include <memory>

#include "app/app_context.h"
#include "commands/command_environment.h"
#include "commands/dispatcher.h"
#include "commands/event_fanout.h"
#include "io/device/virtual_device_backend.h"

namespace tessel {

class CommandCore {
public:
    // `virtual_backend`: a deterministic host with "Virtual Microphone" (a 440 Hz tone) and "Virtual Speakers", and
    // no virtual-device driver; otherwise PulseAudio, whose null sinks serve as virtual devices. `account_store`:
    // the account's file "tessel-auth.json" of the shell's store facility (none: the context opens its own).
    CommandCore(bool virtual_backend, async::EventLoopPoster event_loop,
                std::shared_ptr<account::KeyValueStore> account_store = nullptr);

    commands::Dispatcher& dispatcher() { return *dispatcher_; }
    commands::EventFanout& events() { return *events_; }
    AppHandle app() const { return context_->app_handle(); }
    AppContext& context() { return *context_; }
    async::Executor& executor() { return context_->executor(); }
    // Stops a running pipeline (nothing is emitted) before the tool exits.
    void stop_pipeline();

private:
    std::shared_ptr<commands::EventFanout> events_;
    std::unique_ptr<AppContext> context_;
    std::unique_ptr<VirtualDeviceBackend> virtual_devices_;
    commands::CommandEnvironment env_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace tessel
