// Assembling the headless core for tessel-cmd. See headless_core.h.
#include "headless_core.h"

#include <cmath>
#include <numbers>

#include "engine/audio_request.h"
#include "engine/audio_thread.h"
#include "engine/graph_apply.h"
#include "platform/pulse/pulse_audio_host.h"
#include "platform/pulse/pulse_virtual_devices.h"
#include "platform/virtual/virtual_audio_host.h"

namespace tessel::tools {

namespace {

// Sets up one mono input and one stereo output, both at 48000 Hz, so a virtual run has a device in
// each direction without sound hardware.
std::shared_ptr<AudioHost> make_virtual_host() {
    auto host = std::make_shared<VirtualAudioHost>();
    host->add_device({DeviceKind::Input, "Virtual Microphone", "Virtual Microphone", 48000, 1, SampleFormat::F32, 480, std::nullopt});
    host->add_device({DeviceKind::Output, "Virtual Speakers", "Virtual Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
    // A 440 Hz sine peaking at 0.5, computed from the frame number alone, so it needs no stored
    // phase. Frame 0 gives 0 and frame 27, about a quarter period, gives nearly 0.5.
    host->set_input_signal("Virtual Microphone", [](std::uint64_t frame, std::uint16_t) {
        return 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(frame) / 48000.0));
    });
    host->start_clock();
    return host;
}

}  // namespace

// Members initialise in the order the class declares them, not the order listed here, so host_
// must be declared before services_ and volume_watches_, and events_ before app_. The explicit
// unique_ptr conversion gives both branches of the conditional one type.
HeadlessCore::HeadlessCore(bool virtual_backend, commands::EventLoopPoster event_loop)
    : host_(virtual_backend ? make_virtual_host() : make_pulse_audio_host()),
      services_(std::make_unique<EnginePipelineServices>(host_)),
      events_(std::make_shared<commands::EventFanout>()),
      app_(events_),
      executor_(std::make_unique<commands::CommandExecutor>(2, std::move(event_loop))),
      volume_watches_(host_),
      virtual_devices_(virtual_backend ? std::unique_ptr<commands::VirtualDeviceBackend>(
                                             std::make_unique<commands::DriverlessVirtualDevices>())
                                       : pulse::make_pulse_virtual_devices()) {
    env_.app_state = commands::AppState{spawn_audio_thread(pipeline_ops(*services_))};
    env_.host = host_;
    // env_ gets plain pointers to members of this object, so they are valid only while it lives
    // and stays at the same address.
    env_.volume_watches = &volume_watches_;
    env_.applications = &applications_;
    env_.executor = executor_.get();
    env_.virtual_devices = virtual_devices_.get();
    // Built last, because env_ must be filled in before it is passed on.
    dispatcher_ = std::make_unique<commands::Dispatcher>(env_, commands::builtin_command_bodies());
}

// Sends Stop over the audio thread's channel with a reply sender inside. The result is discarded,
// so callers cannot learn whether stopping failed.
void HeadlessCore::stop_pipeline() {
    (void)call_audio_thread_result(env_.app_state->audio_tx, [](ReplySender<AudioResult> reply) {
        return AudioCommand{AudioCommand::Stop{std::move(reply)}};
    });
}

}  // namespace tessel::tools
