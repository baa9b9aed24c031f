// Assembling the core and its command interface over the application context. See command_core.h.
#include "app/command_core.h"

#include <cmath>
#include <numbers>

#include "core/log.h"
#include "platform/virtual/virtual_audio_host.h"

namespace tessel {

namespace {

std::shared_ptr<AudioHost> make_tone_host() {
    auto host = std::make_shared<VirtualAudioHost>();
    host->add_device({DeviceKind::Input, "Virtual Microphone", "Virtual Microphone", 48000, 1, SampleFormat::F32, 480, std::nullopt});
    host->add_device({DeviceKind::Output, "Virtual Speakers", "Virtual Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
    host->set_input_signal("Virtual Microphone", [](std::uint64_t frame, std::uint16_t) {
        return 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(frame) / 48000.0));
    });
    host->start_clock();
    return host;
}

AppContextOptions with_tone_host(AppContextOptions options) {
    if (options.audio_backend == AudioBackend::Virtual && !options.audio_host) options.audio_host = make_tone_host();
    return options;
}

}  // namespace

CommandCore::CommandCore(AppContextOptions options)
    : context_(std::make_unique<AppContext>(with_tone_host(std::move(options)))) {
    if (auto account = context_->start_account(); !account)
        log::warn("qova_tessel_lib::auth", "account not available", {log::field("error", account.error())});
    dispatcher_ = std::make_unique<commands::Dispatcher>(context_->command_environment(), commands::builtin_command_bodies());
}

}  // namespace tessel
