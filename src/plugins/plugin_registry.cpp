// The instance-format record and the entry points of plug-in hosting. The record's lock is held for a lookup,
// insert or remove only, never across a backend call (those may wait 5 s for the main thread).
#include "plugins/plugin_registry.h"

#include "plugins/clap/clap_instance_backend.h"
#include "plugins/clap/clap_scanner.h"
#include "plugins/plugin_path_policy.h"
#include "plugins/vst3/vst3_instance_backend.h"
#include "plugins/vst3/vst3_scanner.h"

namespace tessel {

// The format backends.
struct PluginRegistry::Backends {
    std::unique_ptr<ClapFormatBackend> clap_format;
    std::unique_ptr<ClapInstanceBackend> clap_instances;
    std::unique_ptr<Vst3FormatBackend> vst3_format;
    std::unique_ptr<Vst3InstanceBackend> vst3_instances;
};

// How the timer's tick jobs reach the backends: a tick runs with the gate held, and the registry empties the gate
// before its backends go, so a tick still queued then finds nothing and one running then is waited for. The
// backends must go on the registry's side: they hop through main_ as they go, and on the loop thread they would
// outlive it (a tick that held the last share once dropped them there after main_ had gone).
struct PluginRegistry::TickGate {
    std::mutex mutex;
    Backends* backends = nullptr;
};

PluginRegistry::PluginRegistry(PluginHostingConfig config)
    : backends_(std::make_unique<Backends>()), tick_gate_(std::make_shared<TickGate>()) {
    tick_gate_->backends = backends_.get();
    const ClapEnvironment env = config.clap_environment;
    auto policy = std::make_shared<PluginPathPolicy>([env] { return clap_search_paths(env); });
    backends_->clap_format = std::make_unique<ClapFormatBackend>(config.clap_environment, policy);

    ClapLoadedEntries entries;
    entries.identity = config.identity;
    entries.windows = config.editor_windows;
    entries.reinstall_crash_handlers = config.reinstall_crash_handlers;
    entries.loop = [this] { return main_.loop(); };  // known only once attached
    // One tick for both formats: CLAP first, then VST3.
    auto tick = [gate = tick_gate_] {
        std::lock_guard hold(gate->mutex);
        if (Backends* b = gate->backends) {
            b->clap_instances->main_thread_tick();
            b->vst3_instances->main_thread_tick();
        }
    };
    auto registry = std::make_unique<ClapRegistry>(std::move(entries), std::move(policy));
    backends_->clap_instances = std::make_unique<ClapInstanceBackend>(
        main_, std::move(registry), [this, tick] { main_.start_timer_once(tick); }, config.editor_windows);

    const Vst3Environment vst3_env = config.vst3_environment;
    auto vst3_policy = std::make_shared<PluginPathPolicy>([vst3_env] { return vst3_search_paths(vst3_env); });
    backends_->vst3_format = std::make_unique<Vst3FormatBackend>(vst3_env, vst3_policy);
    Vst3RegistryConfig vst3_config;
    vst3_config.windows = config.editor_windows;
    vst3_config.loop = [this] { return main_.loop(); };
    vst3_config.policy = std::move(vst3_policy);
    backends_->vst3_instances = std::make_unique<Vst3InstanceBackend>(
        main_, std::make_unique<Vst3Registry>(std::move(vst3_config)), [this, tick] { main_.start_timer_once(tick); },
        config.editor_windows);
}

PluginRegistry::~PluginRegistry() {
    main_.stop_timer();
    {
        std::lock_guard hold(tick_gate_->mutex);  // waits for a tick that runs now
        tick_gate_->backends = nullptr;
    }
    backends_.reset();
}

std::shared_ptr<ParamRing> PluginRegistry::new_param_ring() { return std::make_shared<ParamRing>(); }

void PluginRegistry::push_param_change(ParamRing& ring, std::uint32_t param_id, double value) {
    tessel::push_param_change(ring, param_id, value);
}

bool PluginRegistry::set_backend_parameter(const std::string& node_id, std::uint32_t param_id, double value) {
    PluginInstanceBackend* backend = plugin_backend_for(node_id);
    if (!backend) return false;
    (void)backend->set_parameter(node_id, param_id, value);
    return true;
}

PluginInstanceBackend* PluginRegistry::instance_backend(PluginFormat format) {
    switch (format) {
        case PluginFormat::Clap: return backends_->clap_instances.get();
        case PluginFormat::Vst3: return backends_->vst3_instances.get();
        case PluginFormat::Au: return nullptr;
    }
    return nullptr;
}

PluginLoadResult PluginRegistry::load_plugin_instance(PluginFormat format, const PluginCreateRequest& request) {
    const std::string node_id = request.node_id;
    const std::optional<PluginFormat> recorded = recorded_format(node_id);
    if (recorded && *recorded != format) {
        if (PluginInstanceBackend* old = instance_backend(*recorded)) old->unload_instance(node_id);
        std::lock_guard lock(formats_mutex_);
        formats_.erase(node_id);
    }
    if (format == PluginFormat::Au) return std::string("Audio Unit plugins are only supported on macOS");
    PluginInstanceBackend* backend = instance_backend(format);
    if (!backend) return std::string("Audio Unit plugins are only supported on macOS");
    PluginLoadResult created = backend->create_instance(request);
    if (std::holds_alternative<std::string>(created)) return created;
    if (request.record_format) {
        std::lock_guard lock(formats_mutex_);
        formats_.insert_or_assign(node_id, format);
    }
    return created;
}

void PluginRegistry::unload_plugin_instance(const std::string& node_id) {
    std::optional<PluginFormat> recorded;
    {
        std::lock_guard lock(formats_mutex_);
        if (auto it = formats_.find(node_id); it != formats_.end()) {
            recorded = it->second;
            formats_.erase(it);
        }
    }
    if (!recorded) return;
    if (PluginInstanceBackend* backend = instance_backend(*recorded)) backend->unload_instance(node_id);
}

std::optional<PluginFormat> PluginRegistry::recorded_format(const std::string& node_id) {
    std::lock_guard lock(formats_mutex_);
    const auto it = formats_.find(node_id);
    if (it == formats_.end()) return std::nullopt;
    return it->second;
}

PluginInstanceBackend* PluginRegistry::plugin_backend_for(const std::string& node_id) {
    const auto format = recorded_format(node_id);
    return format ? instance_backend(*format) : nullptr;
}

std::vector<PluginFormatBackend*> PluginRegistry::format_backends() {
    return {backends_->clap_format.get(), backends_->vst3_format.get()};
}

std::vector<PluginDescriptor> PluginRegistry::scan_all_plugins() {
    std::vector<PluginDescriptor> out;
    for (PluginFormatBackend* backend : format_backends()) {
        auto found = backend->scan_all();
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return out;
}

}  // namespace tessel
