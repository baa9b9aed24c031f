// Start-up of the shared services in their order, and the choice of their production or virtual backends.
// Called by main (and by the tests that start the whole core).
#include "app/app_context.h"

#include "net/remote_streams.h"
#include "net/tts/tts_runtime.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/realtime_broker.h"
#include "platform/x11/gtk_editor_window_shell.h"
#include "plugins/editor_windows.h"
#include "plugins/plugin_registry.h"
#include "engine/control/audio_thread.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "platform/glib/gio_url_opener.h"
#include "platform/pulse/pulse_audio_host.h"
#include "platform/rtkit/rtkit_broker.h"
#include "platform/secret/secret_service_store.h"
#include "platform/virtual/virtual_audio_host.h"
#include "shell/store_facility.h"

#include <tuple>

namespace tessel {

namespace {

// A virtual host that looks like a small machine: one stereo output and one stereo input, both the defaults,
// with its clock driven at wall-clock pace so a pipeline started on it runs as it would on real devices.
std::shared_ptr<AudioHost> make_virtual_audio_host() {
    auto host = std::make_shared<VirtualAudioHost>();
    for (auto [kind, id, name] : {std::tuple{DeviceKind::Output, "virtual-output", "Virtual Output"},
                                  std::tuple{DeviceKind::Input, "virtual-input", "Virtual Input"}}) {
        VirtualAudioHost::Device device;
        device.kind = kind;
        device.id = id;
        device.name = name;
        host->add_device(std::move(device));
        host->set_default_device(kind, id);
    }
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

// Without a shell's store facility: one of our own over the data folder, holding only the account's file. None
// without a data folder (then the account is not started).
std::shared_ptr<account::KeyValueStore> own_account_store() {
    auto folder = shell::default_data_folder();
    if (!folder) return nullptr;
    auto opened = shell::open_store_file(std::make_shared<shell::StoreFacility>(*folder),
                                         std::string(account::ACCOUNT_STORE_FILE));
    return opened ? *opened : nullptr;
}

// The log comes first so that every later step can already report; it is process-wide and set once.
std::shared_ptr<AudioHost> start_logging_then_make_host(const AppContextOptions& options) {
    log::install();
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

}  // namespace

AppContext::AppContext(AppContextOptions options)
    : audio_host_(start_logging_then_make_host(options)),
      realtime_broker_(options.realtime_broker ? open_rtkit_broker() : nullptr),
      app_(std::move(options.events)),
      executor_(std::make_unique<async::Executor>(options.async_workers)),
      editor_shell_(std::make_unique<GtkEditorWindowShell>()),
      plugin_editors_(std::make_unique<PluginEditorWindowService>(
          *editor_shell_,
          [app = app_](const std::string& node_id) {
              app.emit("plugin://editor-closed", nlohmann::ordered_json(node_id));
          })),
      plugins_(std::make_shared<PluginRegistry>(plugin_hosting(plugin_editors_.get()))),
      remote_(std::make_unique<net::RemoteStreams>(executor_->tasks(), tts_options(options.tts_transport))),
      engine_(std::make_shared<EnginePipelineServices>(audio_host_, remote_.get(), nullptr, realtime_broker_)),
      audio_tx_(spawn_audio_thread(pipeline_ops(engine_, plugins_))),
      volume_watches_(audio_host_),
      credentials_(options.credentials ? std::move(options.credentials)
                                       : secret::make_secret_service_store(std::string(account::CREDENTIAL_SERVICE),
                                                                           std::string(account::CREDENTIAL_ACCOUNT))),
      account_store_(std::move(options.account_store)),
      url_opener_(options.url_opener ? std::move(options.url_opener) : glib::make_gio_url_opener()) {
    plugin_editors_->attach_registry(plugins_.get());
}

AppContext::~AppContext() = default;

PluginHost* AppContext::plugin_host() { return plugins_.get(); }

Expected<account::SharedAuthManager, std::string> AppContext::start_account(boost::asio::any_io_executor executor) {
    if (account_) return account_;
    account::AuthServices services;
    services.app = app_;
    if (!account_store_) account_store_ = own_account_store();
    services.store = account_store_;
    services.credentials = credentials_;
    services.opener = url_opener_;
    services.executor = std::move(executor);
    auto made = account::init_auth_manager(std::move(services));
    if (!made) return Unexpected(std::move(made).error());
    account_ = std::move(*made);
    if (auto stored = remote_->tts().init_tts_runtime(app_, net::account_tts_tickets(account_)); !stored)
        return Unexpected(std::move(stored).error());
    return account_;
}

net::NetReceivers& AppContext::net_receivers() { return remote_->receivers(); }

net::NetSenders& AppContext::net_senders() { return remote_->senders(); }

net::TtsRuntime& AppContext::tts_runtime() { return remote_->tts(); }

}  // namespace tessel
