// Start-up of the shared services in their order, and the choice of their production or virtual backends.
// Called by main (and by the tests that start the whole core).
#include "app/app_context.h"

#include "core/descriptor_limit.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/realtime_broker.h"
#include "engine/control/audio_request.h"
#include "engine/control/audio_thread.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "net/remote_streams.h"
#include "net/tts/tts_runtime.h"
#include "platform/glib/gio_url_opener.h"
#include "platform/glib/glib_loop_thread.h"
#include "platform/glib/glib_main_loop.h"
#include "platform/gstreamer/webrtcbin_peer_connection.h"
#include "platform/pulse/pulse_audio_host.h"
#include "platform/pulse/pulse_virtual_devices.h"
#include "platform/rtkit/rtkit_broker.h"
#include "platform/secret/secret_service_store.h"
#include "platform/virtual/virtual_audio_host.h"
#include "platform/x11/gtk_editor_window_shell.h"
#include "plugins/editor_windows.h"
#include "plugins/plugin_registry.h"
#include "rtc/session/session_registry.h"
#include "rtc/session/webrtc_runtime.h"
#include "shell/store_facility.h"
#include "update/update_service.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <numbers>
#include <thread>

#include <boost/asio/co_spawn.hpp>

namespace tessel {

namespace {

// The virtual backend's host, the one of every process on it (the window, tessel-cmd, --headless): "Virtual
// Microphone" (mono, a 440 Hz tone at half scale) and "Virtual Speakers" (stereo), each the default of its kind, at
// 48 kHz with its clock driven at wall-clock pace, so a pipeline started on it runs as it would on real devices.
std::shared_ptr<AudioHost> make_virtual_audio_host() {
    auto host = std::make_shared<VirtualAudioHost>();
    host->add_device({DeviceKind::Input, "Virtual Microphone", "Virtual Microphone", 48000, 1, SampleFormat::F32, 480, std::nullopt});
    host->add_device({DeviceKind::Output, "Virtual Speakers", "Virtual Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
    host->set_input_signal("Virtual Microphone", [](std::uint64_t frame, std::uint16_t) {
        return 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(frame) / 48000.0));
    });
    host->start_clock();
    return host;
}

std::shared_ptr<AudioHost> make_audio_host(const AppContextOptions& options) {
    if (options.audio_host) return options.audio_host;
    switch (options.audio_backend) {
        case AudioBackend::Pulse: return make_pulse_audio_host();
        case AudioBackend::Virtual: return make_virtual_audio_host();
    }
    return make_pulse_audio_host();
}

std::unique_ptr<VirtualDeviceBackend> make_virtual_devices(AudioBackend backend) {
    if (backend == AudioBackend::Virtual) return std::make_unique<DriverlessVirtualDevices>();
    return make_pulse_virtual_devices();
}

std::shared_ptr<shell::StoreFacility> make_store(const AppContextOptions& options) {
    auto folder = options.data_folder ? options.data_folder : shell::default_data_folder();
    if (!folder) return nullptr;
    return std::make_shared<shell::StoreFacility>(*folder);
}

std::unique_ptr<GlibLoopThread> make_loop_thread(MainLoopKind kind) {
    if (kind == MainLoopKind::PluginThread) return std::make_unique<GlibLoopThread>("plugin-loop");
    return nullptr;
}

std::shared_ptr<GlibMainLoop> make_main_loop(MainLoopKind kind, const std::unique_ptr<GlibLoopThread>& thread) {
    if (kind == MainLoopKind::Desktop) return std::make_shared<GlibMainLoop>(g_main_context_default());
    if (thread) return thread->loop();
    return nullptr;
}

async::EventLoopPoster loop_poster(MainLoopKind kind, const std::shared_ptr<GlibMainLoop>& loop,
                                   async::EventLoopPoster otherwise) {
    if (kind != MainLoopKind::Desktop) return otherwise;
    // Queued even from the loop's own thread: debug_panic's task is posted by a command body running there, and
    // its panic must end the application as on any other thread, not reach that body's caller.
    return [loop](std::function<void()> job) {
        return loop->queue([job = std::move(job)] {
            try {
                job();
            } catch (const Panic&) {
                std::terminate();  // recorded when it was raised
            }
        });
    };
}

// The log comes first so that every later step can already report; it is process-wide and set once. The soft
// limit of open descriptors goes up to the hard one before anything opens them: each WebRTC peer holds about 23.
std::shared_ptr<AudioHost> start_logging_then_make_host(const AppContextOptions& options) {
    log::install();
    if (const auto limit = raise_descriptor_limit())
        log::info("qova_tessel_lib", "open descriptor limit", {log::field("soft", limit->soft), log::field("hard", limit->hard)});
    return make_audio_host(options);
}

PluginHostingConfig plugin_hosting(PluginEditorWindows* editor_windows) {
    PluginHostingConfig config;
    config.editor_windows = editor_windows;
    // A plug-in file may install signal handlers of its own when it is loaded; ours go back on top, chained.
    config.reinstall_crash_handlers = reinstall_panic_signal_handlers;
    return config;
}

net::TtsRuntimeOptions tts_options(net::TtsTransportConfig transport) {
    net::TtsRuntimeOptions options;
    options.transport = std::move(transport);
    return options;
}

// The WebRTC sessions, the webrtcbin stack their peers are made on, and the run time, clock and event handle their
// peers' tasks use.
std::shared_ptr<rtc::WebRtcRuntime> make_webrtc_runtime(async::Executor& executor, AppHandle app,
                                                        const std::optional<rtc::SignalingConfig>& chosen) {
    auto runtime = std::make_shared<rtc::WebRtcRuntime>();
    runtime->executor = executor.tasks();
    runtime->factory = make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking());
    runtime->clock = async::steady_clock();
    runtime->app = std::move(app);
    const auto signaling = chosen ? *chosen : rtc::compiled_signaling_config();
    runtime->signaling = {signaling.base, rtc::secure_signaling_connector(signaling.tls)};
    return runtime;
}

}  // namespace

AppContext::AppContext(AppContextOptions options)
    : audio_host_(start_logging_then_make_host(options)),
      realtime_broker_(options.realtime_broker ? open_rtkit_broker() : nullptr),
      events_(std::make_shared<commands::EventFanout>()),
      app_(events_),
      loop_thread_(make_loop_thread(options.main_loop)),
      main_loop_(make_main_loop(options.main_loop, loop_thread_)),
      executor_(std::make_unique<async::Executor>(
          options.async_workers, loop_poster(options.main_loop, main_loop_, std::move(options.event_loop)))),
      editor_shell_(std::make_unique<GtkEditorWindowShell>()),
      plugin_editors_(std::make_unique<PluginEditorWindowService>(
          *editor_shell_,
          [app = app_](const std::string& node_id) {
              app.emit("plugin://editor-closed", nlohmann::ordered_json(node_id));
          })),
      plugins_(std::make_shared<PluginRegistry>(plugin_hosting(plugin_editors_.get()))),
      remote_(std::make_unique<net::RemoteStreams>(executor_->tasks(), tts_options(options.tts_transport))),
      webrtc_(make_webrtc_runtime(*executor_, app_, options.signaling)),
      engine_(std::make_shared<EnginePipelineServices>(audio_host_, remote_.get(), &webrtc_->sessions, realtime_broker_)),
      audio_tx_(spawn_audio_thread(pipeline_ops(engine_, plugins_))),
      volume_watches_(audio_host_),
      virtual_devices_(make_virtual_devices(options.audio_backend)),
      store_(make_store(options)),
      credentials_(options.credentials ? std::move(options.credentials)
                                       : make_secret_service_store(std::string(account::CREDENTIAL_SERVICE),
                                                                           std::string(account::CREDENTIAL_ACCOUNT))),
      account_store_(std::move(options.account_store)),
      url_opener_(options.url_opener ? std::move(options.url_opener) : make_gio_url_opener()),
      updates_(options.updater_config ? std::make_shared<update::UpdateService>(std::move(options.updater_config))
                                      : std::make_shared<update::UpdateService>()),
      command_environment_{commands::AppState{audio_tx_}, *audio_host_, volume_watches_, audio_applications_,
                           *virtual_devices_, *plugins_, remote_->receivers(), remote_->senders(), remote_->tts(),
                           *executor_, nullptr, plugin_editors_.get()} {
    command_environment_.updates = updates_.get();
    command_environment_.webrtc = webrtc_;
    plugin_editors_->attach_registry(plugins_.get());
    if (main_loop_) plugins_->attach_main_loop(main_loop_);
}

namespace {

// Every WebRTC session leaves its peers (byes sent, connections closed), so that no pump, announcer or sender
// task keeps the run time from ending; bounded, since a stack that hangs must not hold the exit. A room task that
// is still ending then owns the WebRTC side it works in, and the run time's join waits for it.
void leave_webrtc_sessions(rtc::WebRtcRuntime& webrtc) {
    auto sessions = webrtc.sessions.all();
    if (sessions.empty()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(
        webrtc.executor,
        [](std::vector<std::shared_ptr<rtc::WebRtcSession>> all,
           std::shared_ptr<async::Clock> clock) -> boost::asio::awaitable<void> {
            for (const auto& session : all) co_await session->leave(*clock);
        }(std::move(sessions), webrtc.clock),
        [done](std::exception_ptr) { done->set_value(); });
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        log::warn("qova_tessel_lib::audio::webrtc::tasks", "webrtc sessions did not close in time");
}

}  // namespace

AppContext::~AppContext() {
    leave_webrtc_sessions(*webrtc_);
    // A loop of the context's own ends with its thread, after plug-in hosting has released what runs there.
    if (main_loop_ && !loop_thread_) main_loop_->end();
}

std::shared_ptr<MainLoop> AppContext::main_loop() { return main_loop_; }

bool AppContext::stop_pipeline() {
    return call_audio_thread<AudioResult>(audio_tx_, [](ReplySender<AudioResult> reply) {
               return AudioCommand{AudioCommand::Stop{std::move(reply)}};
           }).has_value();
}

bool AppContext::shut_down() {
    const auto stop = [this] { return stop_pipeline(); };
    bool answered = false;
    if (main_loop_ && !loop_thread_) {
        // The stop waits on a helper thread while this one serves the desktop's loop, where plug-in instances are
        // released (the shell no longer runs it).
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            answered = stop();
            done.store(true, std::memory_order_release);
            g_main_context_wakeup(nullptr);
        });
        while (!done.load(std::memory_order_acquire)) g_main_context_iteration(nullptr, TRUE);
        stopper.join();
        main_loop_->end();
    } else {
        answered = stop();
    }
    return answered;
}

PluginHost* AppContext::plugin_host() { return plugins_.get(); }

Expected<account::SharedAuthManager, std::string> AppContext::start_account() {
    if (account_) return account_;
    account::AuthServices services;
    services.app = app_;
    // The account's file is the one the page reaches through the store facility: one content for both.
    if (!account_store_ && store_) {
        auto opened = shell::open_store_file(store_, std::string(account::ACCOUNT_STORE_FILE));
        if (opened) account_store_ = *opened;
    }
    services.store = account_store_;
    services.credentials = credentials_;
    services.opener = url_opener_;
    services.executor = executor_->tasks();
    auto made = account::init_auth_manager(std::move(services));
    if (!made) return Unexpected(std::move(made).error());
    account_ = std::move(*made);
    if (auto stored = remote_->tts().init_tts_runtime(app_, net::account_tts_tickets(account_)); !stored)
        return Unexpected(std::move(stored).error());
    command_environment_.auth_manager = account_;
    return account_;
}

net::NetReceivers& AppContext::net_receivers() { return remote_->receivers(); }

net::NetSenders& AppContext::net_senders() { return remote_->senders(); }

net::TtsRuntime& AppContext::tts_runtime() { return remote_->tts(); }

}  // namespace tessel
