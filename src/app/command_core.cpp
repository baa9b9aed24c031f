// Assembling the core and its command interface over the application context. See command_core.h.
#include "app/command_core.h"

#include <cmath>
#include <numbers>

#include "core/log.h"
#include "engine/control/audio_request.h"
#include "platform/pulse/pulse_virtual_devices.h"
#include "platform/virtual/virtual_audio_host.h"

namespace tessel {

namespace {

std::shared_ptr<AudioHost> make_virtual_host() {
    auto host = std::make_shared<VirtualAudioHost>();
    host->add_device({DeviceKind::Input, "Virtual Microphone", "Virtual Microphone", 48000, 1, SampleFormat::F32, 480, std::nullopt});
    host->add_device({DeviceKind::Output, "Virtual Speakers", "Virtual Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
    host->set_input_signal("Virtual Microphone", [](std::uint64_t frame, std::uint16_t) {
        return 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(frame) / 48000.0));
    });
    host->start_clock();
    return host;
}

AppContextOptions context_options(bool virtual_backend, std::shared_ptr<commands::EventFanout> events,
                                  std::shared_ptr<account::KeyValueStore> account_store) {
    AppContextOptions options;
    options.account_store = std::move(account_store);
    options.audio_backend = virtual_backend ? AudioBackend::Virtual : AudioBackend::Pulse;
    if (virtual_backend) options.audio_host = make_virtual_host();
    options.events = std::move(events);
    return options;
}

}  // namespace

CommandCore::CommandCore(bool virtual_backend, async::EventLoopPoster event_loop,
                         std::shared_ptr<account::KeyValueStore> account_store)
    : events_(std::make_shared<commands::EventFanout>()),
      context_(std::make_unique<AppContext>(context_options(virtual_backend, events_, std::move(account_store)))),
      virtual_devices_(virtual_backend ? std::unique_ptr<VirtualDeviceBackend>(
                                             std::make_unique<DriverlessVirtualDevices>())
                                       : pulse::make_pulse_virtual_devices()) {
    env_.app_state = commands::AppState{context_->audio_tx()};
    // The context owns the host for the whole run; the environment only points at it.
    env_.host = std::shared_ptr<AudioHost>(std::shared_ptr<void>(), &context_->audio_host());
    env_.volume_watches = &context_->volume_watches();
    env_.applications = &context_->audio_applications();
    env_.virtual_devices = virtual_devices_.get();
    env_.plugins = &context_->plugins();
    env_.net_receivers = &context_->net_receivers();
    env_.net_senders = &context_->net_senders();
    env_.tts_runtime = &context_->tts_runtime();
    context_->executor().set_event_loop(std::move(event_loop));
    env_.executor = &context_->executor();
    // Without a store file the account commands answer that the account is not available; the rest runs on.
    if (auto account = context_->start_account(context_->executor().tasks()))
        env_.auth_manager = *account;
    else
        log::warn("qova_tessel_lib::auth", "account not available", {log::field("error", account.error())});
    env_.plugin_editors = &context_->plugin_editors();
    dispatcher_ = std::make_unique<commands::Dispatcher>(env_, commands::builtin_command_bodies());
}

void CommandCore::stop_pipeline() {
    (void)call_audio_thread_result(env_.app_state->audio_tx, [](ReplySender<AudioResult> reply) {
        return AudioCommand{AudioCommand::Stop{std::move(reply)}};
    });
}

}  // namespace tessel
