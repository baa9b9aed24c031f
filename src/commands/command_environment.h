// What command bodies reach besides their arguments: the audio thread's channel, the audio host and the device
// services, the run time, plug-in hosting, the network streams and the virtual-device backend, each a reference
// to a service that lives for the whole run; and what a run may lack, held explicitly as optional. Made once by
// the application context (or a test harness) and shared by every call.
#pragma once

#include "account/auth_manager.h"
#include "async/executor.h"
#include "commands/app_state.h"
#include "io/device/audio_applications.h"
#include "io/device/audio_host.h"
#include "io/device/device_volume.h"

namespace tessel { class PluginEditorWindowService; class PluginRegistry; class VirtualDeviceBackend; }
namespace tessel::net { class NetReceivers; class NetSenders; class TtsRuntime; }
namespace tessel::update { class UpdateService; }
namespace tessel::rtc { struct WebRtcRuntime; }

namespace tessel::commands {

struct CommandEnvironment {
    // The managed state: the audio thread's channel.
    AppState state;
    AudioHost& host;
    VolumeWatchRegistry& volume_watches;
    AudioApplicationCatalog& applications;
    VirtualDeviceBackend& virtual_devices;
    PluginRegistry& plugins;
    net::NetReceivers& net_receivers;
    net::NetSenders& net_senders;
    net::TtsRuntime& tts_runtime;
    async::Executor& executor;

    // None until the account is started, and none for the run when its store cannot be opened: the account
    // commands then answer that the state is not managed.
    account::SharedAuthManager auth_manager = nullptr;
    // None in a run without plug-in editor windows: the editor commands answer that they are not available.
    PluginEditorWindowService* plugin_editors = nullptr;
    // None in a run without the updater (tools, tests): the update commands answer that it is not set up.
    update::UpdateService* updates = nullptr;
    // None in a run without WebRTC: every node then answers as a node without a session. Shared: the room tasks a
    // command starts keep it for as long as they run, which may be past the end of the context that made it.
    std::shared_ptr<rtc::WebRtcRuntime> webrtc = nullptr;
};

}  // namespace tessel::commands
