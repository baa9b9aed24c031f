// The one owner of the process's shared services, built in start-up order: the log, the audio host, the real-time
// broker, the event fan-out, the main loop, the run time, the engine's services and the audio thread's sender, the
// device services, the virtual-device backend, the store facility and the command environment over them. Made once
// by main (and by tests that start the whole core); everything below the application receives references from it,
// never a global.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account_facilities.h"
#include "account/auth_manager.h"
#include "async/executor.h"
#include "commands/command_environment.h"
#include "commands/event_fanout.h"
#include "core/app_handle.h"
#include "core/main_loop.h"
#include "engine/control/audio_command.h"
#include "io/device/audio_applications.h"
#include "io/device/device_volume.h"
#include "net/tts/tts_runtime.h"
#include "rtc/signaling/signaling_socket.h"

namespace tessel {

class AudioHost;
class EnginePipelineServices;
class EditorWindowShell;
class GlibLoopThread;
class GlibMainLoop;
class PluginEditorWindowService;
class PluginHost;
class PluginRegistry;
class RealtimeBroker;
class VirtualDeviceBackend;

namespace net {
class NetReceivers;
class NetSenders;
class RemoteStreams;
class TtsRuntime;
}  // namespace net

namespace rtc {
struct WebRtcRuntime;
}  // namespace rtc

namespace shell {
class StoreFacility;
}

namespace update {
class UpdateService;
struct UpdaterConfig;
}

// Which device layer the process runs on.
enum class AudioBackend {
    Pulse,    // the user's sound server, whose null sinks serve as virtual devices
    // A deterministic in-process host, "Virtual Microphone" (a 440 Hz tone) and "Virtual Speakers", and no
    // virtual-device driver.
    Virtual,
};

// The main loop the process runs.
enum class MainLoopKind {
    // None of the context's own: the command run time's loop jobs go to `AppContextOptions::event_loop` (a tool
    // running a loop of its own), and plug-in nodes fail with "app handle not ready".
    None,
    // The desktop's loop over GLib's default context, which the desktop shell runs: the command run time's loop
    // jobs and plug-in hosting's main-thread work run there. A job posted from the loop's own thread waits its
    // turn too, and a panic in one ends the application.
    Desktop,
    // A GLib loop on a thread of the context's own, for plug-in hosting's main-thread work alone (a headless run):
    // the command run time's loop jobs go to `AppContextOptions::event_loop`.
    PluginThread,
};

struct AppContextOptions {
    AudioBackend audio_backend = AudioBackend::Pulse;
    // Used instead of a host of `audio_backend` when set (tests that drive a virtual host themselves).
    std::shared_ptr<AudioHost> audio_host;
    // Ask the desktop's real-time broker (rtkit) when a sink thread may not take real-time scheduling itself.
    bool realtime_broker = true;
    MainLoopKind main_loop = MainLoopKind::None;
    async::EventLoopPoster event_loop;
    // The folder of the store facility's files ($XDG_DATA_HOME/app.qova.tessel when empty); without one there is
    // no store facility and the account is not started.
    std::optional<std::string> data_folder;
    // The account's desktop facilities: its store file "tessel-auth.json", the credential entry and the browser
    // opener. Each left empty takes the production one: that file of the context's store facility, the Secret
    // Service keyring, and GIO's default browser.
    std::shared_ptr<account::KeyValueStore> account_store;
    std::shared_ptr<account::CredentialStore> credentials;
    std::shared_ptr<account::UrlOpener> url_opener;
    // Worker threads of the asynchronous run time (command tasks, network receive and send tasks).
    std::size_t async_workers = 2;
    // Where the speech streams' secure WebSockets find their trusted roots (tests add their test CA).
    net::TtsTransportConfig tts_transport;
    // The updater's feed, key, trusted roots, version and program; the compiled ones when empty (tests set theirs).
    std::function<update::UpdaterConfig()> updater_config;
    // The rooms' signalling service and the roots its sockets trust; the compiled one when empty (tests and the
    // developer tool set theirs).
    std::optional<rtc::SignalingConfig> signaling;
};

class AppContext {
public:
    explicit AppContext(AppContextOptions options);
    // Ends the main loop, then drops the context's sending end of the audio thread's channel: once no other sender
    // lives, the thread tears a running pipeline down and ends by itself. It is never joined and owns (shares) what
    // it uses, so it may still be finishing when the context is gone.
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    AudioHost& audio_host() { return *audio_host_; }
    // None when the context was made without one.
    RealtimeBroker* realtime_broker() { return realtime_broker_.get(); }
    // A copy of it goes with every engine request that emits events.
    const AppHandle& app_handle() const { return app_; }
    // Every event the core emits, delivered to the sinks added here (the window, the transports, a test).
    commands::EventFanout& events() { return *events_; }
    // The desktop's loop (none unless asked for): the shell runs it.
    std::shared_ptr<MainLoop> main_loop();
    // Stops a running pipeline (nothing is emitted) and ends the desktop's loop, whose queued jobs are then
    // dropped: the end of a run, before the window and the transports go. The desktop's loop has ended by then, so
    // its context is served here while the stop waits, to release the plug-in instances of the pipeline. The stop
    // waits at most the audio thread's reply time: false when the audio thread did not answer in it (busy with an
    // earlier request), and the context's destruction would wait for it too.
    bool shut_down();
    // Stops a running pipeline, its recordings finished, without serving the desktop's loop (which cannot run any
    // more: its display is gone); false when the audio thread did not answer in its reply time.
    bool stop_pipeline();
    // The audio thread's channel (`AppState`'s `audio_tx`): clone it for each request.
    const AudioCommandSender& audio_tx() const { return audio_tx_; }
    // Device volume watches, over audio_host(); their "volume-watch" thread ends with the context.
    VolumeWatchRegistry& volume_watches() { return volume_watches_; }
    // The programs playing audio and their icons, over audio_host().
    AudioApplicationCatalog& audio_applications() { return audio_applications_; }
    // What effect building and live parameters call for plug-in nodes.
    PluginHost* plugin_host();
    // Plug-in hosting as the plug-in commands and the shell reach it (scan, instances by node id, and the main loop
    // it hands instance work to: without the desktop's loop, plug-in nodes fail with "app handle not ready").
    PluginRegistry& plugins() { return *plugins_; }
    // Creates the account manager once, its sign-in tasks running on the command run time, and stores it with the
    // application handle as the TTS runtime's handles and in the command environment; later calls return the same
    // manager. Fails with the store's or the HTTP client's text.
    Expected<account::SharedAuthManager, std::string> start_account();
    // The credential-store entry of the account (service app.qova.tessel, account desktop-auth).
    account::CredentialStore& credentials() { return *credentials_; }
    // The asynchronous run time: command tasks, their blocking pool, and the network tasks; its loop jobs go to the
    // main loop (or the options' `event_loop`).
    async::Executor& executor() { return *executor_; }
    // Network receivers and senders by node id, as plans start them and the network commands read them.
    net::NetReceivers& net_receivers();
    net::NetSenders& net_senders();
    // The speech streams by event and language, as plans acquire them and the status command reads them.
    net::TtsRuntime& tts_runtime();
    // The plug-in editor windows (GTK windows on X11, shown on the shell's loop) the editor commands open and close.
    PluginEditorWindowService& plugin_editors() { return *plugin_editors_; }
    // The platform's virtual audio devices: PulseAudio's null sinks, or none on the virtual backend.
    VirtualDeviceBackend& virtual_devices() { return *virtual_devices_; }
    // The store files of the page and the account; none without a data folder.
    std::shared_ptr<shell::StoreFacility> store() { return store_; }
    // What command bodies reach: the services above, and the account manager once started.
    commands::CommandEnvironment& command_environment() { return command_environment_; }
    // The updater: the update commands check through it, the updater facility installs what they found.
    std::shared_ptr<update::UpdateService> updates() { return updates_; }

private:
    // Members in start-up order (they are destroyed in the reverse order).
    std::shared_ptr<AudioHost> audio_host_;
    std::shared_ptr<RealtimeBroker> realtime_broker_;
    std::shared_ptr<commands::EventFanout> events_;
    AppHandle app_;
    // The thread of a PluginThread loop; ends after plug-in hosting, which releases its instances there.
    std::unique_ptr<GlibLoopThread> loop_thread_;
    // Outlives the run time and plug-in hosting, which hand it work.
    std::shared_ptr<GlibMainLoop> main_loop_;
    // Destroyed after the network streams, whose tasks it runs (their destructor stops them), so its join ends.
    std::unique_ptr<async::Executor> executor_;
    // Editor windows of plug-in nodes: the registry closes them, so they are made first.
    std::unique_ptr<EditorWindowShell> editor_shell_;
    std::unique_ptr<PluginEditorWindowService> plugin_editors_;
    // Plug-in hosting: built before the engine because the audio thread loads plug-in nodes through it.
    std::shared_ptr<PluginRegistry> plugins_;
    // Planning reaches it through the engine's services; only planning does, and planning ends with the last
    // sender of the audio thread's channel, which commands and this context hold.
    std::unique_ptr<net::RemoteStreams> remote_;
    // The WebRTC sessions planning reaches the same way, and the peers' commands through the environment.
    std::shared_ptr<rtc::WebRtcRuntime> webrtc_;
    std::shared_ptr<EnginePipelineServices> engine_;
    AudioCommandSender audio_tx_;
    VolumeWatchRegistry volume_watches_;
    AudioApplicationCatalog audio_applications_;
    std::unique_ptr<VirtualDeviceBackend> virtual_devices_;
    std::shared_ptr<shell::StoreFacility> store_;
    std::shared_ptr<account::CredentialStore> credentials_;
    std::shared_ptr<account::KeyValueStore> account_store_;
    std::shared_ptr<account::UrlOpener> url_opener_;
    account::SharedAuthManager account_;
    std::shared_ptr<update::UpdateService> updates_;
    commands::CommandEnvironment command_environment_;
};

}  // namespace tessel
