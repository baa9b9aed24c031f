// Plug-in hosting as the rest of the system reaches it: the record of which format each live instance belongs
// to, the entry points that load, unload and find instances by node id, the scan over all formats, and the
// PluginHost that effect construction and live parameter updates call. The application owns one; tests make
// their own with their own main loop and folders.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "effects/plugin_host.h"
#include "plugins/clap/clap_host_context.h"
#include "plugins/clap/clap_search_paths.h"
#include "plugins/main_thread.h"
#include "plugins/plugin_format_backend.h"
#include "plugins/plugin_instance_backend.h"
#include "plugins/vst3/vst3_module.h"

namespace tessel {

struct PluginHostingConfig {
    ClapEnvironment clap_environment = process_clap_environment();
    Vst3Environment vst3_environment = process_vst3_environment();
    ClapHostIdentity identity;
    // Re-installs the application's crash handlers (chained) after a newly loaded plug-in file; may be empty.
    std::function<void()> reinstall_crash_handlers;
    // The editor windows of plug-in nodes; null: none are open or closed.
    PluginEditorWindows* editor_windows = nullptr;
};

class PluginRegistry final : public PluginHost {
public:
    explicit PluginRegistry(PluginHostingConfig config = {});
    ~PluginRegistry() override;
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // The loop plug-in instances live on; until it is attached every instance operation fails with
    // "app handle not ready".
    void attach_main_loop(std::shared_ptr<MainLoop> loop) { main_.attach(std::move(loop)); }
    PluginMainThread& main_thread() { return main_; }

    // PluginHost
    std::shared_ptr<ParamRing> new_param_ring() override;
    void push_param_change(ParamRing& ring, std::uint32_t param_id, double value) override;
    bool set_backend_parameter(const std::string& node_id, std::uint32_t param_id, double value) override;
    PluginLoadResult load_plugin_instance(PluginFormat format, const PluginCreateRequest& request) override;
    void unload_plugin_instance(const std::string& node_id) override;

    // The backend recorded for the node, or null.
    PluginInstanceBackend* plugin_backend_for(const std::string& node_id);
    std::optional<PluginFormat> recorded_format(const std::string& node_id);
    // Every format's scan, CLAP first, lists concatenated as they come.
    std::vector<PluginDescriptor> scan_all_plugins();
    std::vector<PluginFormatBackend*> format_backends();

private:
    struct Backends;
    struct TickGate;
    PluginInstanceBackend* instance_backend(PluginFormat format);

    PluginMainThread main_;  // first: the backends hop through it until they are gone
    std::unique_ptr<Backends> backends_;
    std::shared_ptr<TickGate> tick_gate_;  // shared with the timer's tick jobs
    std::mutex formats_mutex_;
    std::map<std::string, PluginFormat> formats_;
};

}  // namespace tessel
