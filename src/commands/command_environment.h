// What command bodies reach besides their arguments: the managed state, the audio host and the device services,
// the run time, and the virtual-device backend. Filled once by the composition root (or a test) and shared by
// every call; fields a build does not have stay empty and the commands that need them say so.
#pragma once

#include <memory>
#include <optional>

#include "account/auth_manager.h"
#include "async/executor.h"
#include "commands/app_state.h"
#include "io/device/audio_applications.h"
#include "io/device/audio_host.h"
#include "io/device/device_volume.h"

namespace tessel {
class PluginRegistry;
namespace net {
class NetReceivers;
class NetSenders;
class TtsRuntime;
}  // namespace net
class PluginEditorWindowService;
class VirtualDeviceBackend;
}  // namespace tessel

namespace tessel::commands {

struct CommandEnvironment {
    // Managed state.
    std::optional<AppState> app_state;
    account::SharedAuthManager auth_manager;

    std::shared_ptr<AudioHost> host;
    VolumeWatchRegistry* volume_watches = nullptr;
    AudioApplicationCatalog* applications = nullptr;
    VirtualDeviceBackend* virtual_devices = nullptr;
    PluginRegistry* plugins = nullptr;
    net::NetReceivers* net_receivers = nullptr;
    net::NetSenders* net_senders = nullptr;
    // The speech streams; null in a build without them.
    net::TtsRuntime* tts_runtime = nullptr;
    // The plug-in editor windows; null in a build without a desktop shell.
    PluginEditorWindowService* plugin_editors = nullptr;

    async::Executor* executor = nullptr;
};

}  // namespace tessel::commands
