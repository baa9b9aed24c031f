// The services a command environment refers to, made for a test, a fuzzer or a benchmark that runs the dispatcher
// without the whole application context: a run time, an audio host (an empty virtual one unless given), the
// device services, the driverless virtual-device backend, a plug-in registry, the network streams and the speech
// runtime. The audio thread's channel is the one given, or one whose thread is gone ("audio thread is gone").
#pragma once

#include <memory>
#include <optional>

#include "commands/command_environment.h"
#include "engine/control/command_channel.h"
#include "io/device/virtual_device_backend.h"
#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "net/tts/tts_runtime.h"
#include "platform/virtual/virtual_audio_host.h"
#include "plugins/plugin_registry.h"

namespace tessel::test {

// What a test hands over instead of the stand-in; each left empty is made here.
struct CommandServiceParts {
    std::optional<AudioCommandSender> audio;
    std::shared_ptr<AudioHost> host;
    VirtualDeviceBackend* virtual_devices = nullptr;
    PluginRegistry* plugins = nullptr;
    std::size_t workers = 2;
};

class CommandServices {
public:
    explicit CommandServices(CommandServiceParts parts = {})
        : executor(parts.workers),
          host(parts.host ? std::move(parts.host) : std::make_shared<VirtualAudioHost>()),
          watches(host),
          receivers_(std::make_unique<net::NetReceivers>(executor.tasks())),
          senders_(std::make_unique<net::NetSenders>(executor.tasks())),
          tts_(std::make_unique<net::TtsRuntime>(executor.tasks())),
          env{commands::AppState{parts.audio ? std::move(*parts.audio) : make_command_channel<AudioCommand>().first},
              *host,
              watches,
              applications,
              parts.virtual_devices ? *parts.virtual_devices : driverless,
              parts.plugins ? *parts.plugins : own_plugins,
              *receivers_,
              *senders_,
              *tts_,
              executor} {}
    ~CommandServices() { shut_down(); }

    // Stops the network streams' tasks, then waits for every task: called before what the tasks use is gone.
    void shut_down() {
        tts_.reset();
        senders_.reset();
        receivers_.reset();
        executor.join();
    }

    net::NetReceivers& receivers() { return *receivers_; }
    net::NetSenders& senders() { return *senders_; }
    net::TtsRuntime& tts() { return *tts_; }

    async::Executor executor;
    std::shared_ptr<AudioHost> host;
    VolumeWatchRegistry watches;
    AudioApplicationCatalog applications;
    DriverlessVirtualDevices driverless;
    PluginRegistry own_plugins;

private:
    // Held apart so shut_down can stop their tasks before the join.
    std::unique_ptr<net::NetReceivers> receivers_;
    std::unique_ptr<net::NetSenders> senders_;
    std::unique_ptr<net::TtsRuntime> tts_;

public:
    commands::CommandEnvironment env;
};

}  // namespace tessel::test
