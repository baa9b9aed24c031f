// The CLAP registry's main-thread operations. Plug-in calls run while the stores are in use; destruction runs
// only after the tick has taken its records out, so a plug-in calling back into the host is served normally.
#include "plugins/clap/clap_registry.h"

#include "core/log.h"
#include "plugins/clap/abi/gui.h"
#include "plugins/clap/clap_log.h"

namespace tessel {
namespace {

// Keeps running CLAP instances in a map by node id, and those replaced, unloaded or never
// registered in a retired list. An instance enters through create, which loads, restores and
// activates it; tick tears it down once its node is gone and its handle is no longer shared, and
// the destructor takes whatever is left. Status, parameter, state and GUI calls look only in the
// map, so a retired instance answers none of them. The gui_created flag on the instance carries
// progress between open_gui and close_gui.
bool size_in_range(std::uint32_t v) { return v >= 100 && v <= 8000; }

}  // namespace

ClapRegistry::ClapRegistry(ClapLoadedEntries entries, std::shared_ptr<PluginPathPolicy> policy,
                           std::function<Clock::time_point()> clock)
    : entries_(std::move(entries)), policy_(std::move(policy)), clock_(std::move(clock)) {}

// Both stores are emptied into a local list before the first destroy, so a plug-in calling back
// while it is destroyed finds no half-removed entry. Unlike tick, this does not wait for the nodes
// to go.
ClapRegistry::~ClapRegistry() {
    std::vector<std::unique_ptr<ClapInstance>> records;
    for (auto& e : retired_) records.push_back(std::move(e.instance));
    for (auto& [id, e] : instances_) records.push_back(std::move(e.instance));
    retired_.clear();
    instances_.clear();
    for (auto& r : records) destroy_clap_instance(std::move(r));
}

// Both tests are needed: the flag says the node is gone, and a count of 1 says this record holds
// the last share of the handle. With the flag down but a count of 2, the entry waits for a later
// tick.
bool ClapRegistry::releasable(const Entry& e) {
    return !e.node_alive->load(std::memory_order_acquire) && e.instance->handle.use_count() == 1;
}

void ClapRegistry::close_editor_window(const std::string& node_id) {
    if (entries_.windows) entries_.windows->close_editor_window(node_id);
}

PluginLoadResult ClapRegistry::create(const PluginCreateRequest& r) {
    if (policy_) {
        if (auto allowed = policy_->check(r.path); !allowed) return "load " + r.path + ": " + allowed.error();
    }
    auto created = create_clap_instance(entries_, r.node_id, r.path, r.plugin_id);
    if (!created) return created.error();
    std::unique_ptr<ClapInstance> instance = std::move(created.value());
    // State goes in before activation, so the node is built from an instance that has already been
    // given its saved settings.
    if (r.saved_state) restore_clap_state(*instance, r.node_id, *r.saved_state);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto node = activate_clap_instance(*instance, r.sample_rate, r.max_block_frames, r.channels, r.param_ring, alive);
    // The stores are still untouched here, so a failed activation leaves an earlier instance
    // registered under this node id.
    if (!node) {
        destroy_clap_instance(std::move(instance));
        return node.error();
    }
    Entry entry{std::move(instance), std::move(alive)};
    // A recorded instance takes over the node id, and the previous holder is retired rather than
    // destroyed because its node may still be in use. An unrecorded one goes straight to the
    // retired list: it lives as long as its node, but lookups do not find it and tick runs no
    // timers for it.
    if (r.record_format) {
        if (auto it = instances_.find(r.node_id); it != instances_.end()) {
            retired_.push_back(std::move(it->second));
            instances_.erase(it);
        }
        close_editor_window(r.node_id);
        instances_.insert_or_assign(r.node_id, std::move(entry));
    } else {
        retired_.push_back(std::move(entry));
    }
    return std::unique_ptr<PluginNode>(std::move(node.value()));
}

void ClapRegistry::unload(const std::string& node_id) {
    if (auto it = instances_.find(node_id); it != instances_.end()) {
        retired_.push_back(std::move(it->second));
        instances_.erase(it);
    }
}

std::optional<PluginStatus> ClapRegistry::status(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return std::nullopt;
    const ClapInstance& inst = *it->second.instance;
    const auto* gui = inst.handle->extension<clap_abi::PluginGui>(clap_abi::EXT_GUI);
    const bool embedded = gui && gui->is_api_supported &&
                          gui->is_api_supported(inst.handle->plugin(), clap_abi::WINDOW_API_X11, false);
    return PluginStatus{inst.path, embedded};
}

std::optional<std::vector<PluginParamInfo>> ClapRegistry::parameters(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return std::nullopt;
    return clap_param_infos(*it->second.instance);
}

std::optional<std::string> ClapRegistry::save_state(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return std::nullopt;
    return save_clap_state(*it->second.instance);
}

Expected<EditorSize, std::string> ClapRegistry::open_gui(const std::string& node_id, PluginEditorWindow& window) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return Unexpected("clap " + node_id + ": plugin is not running");
    ClapInstance& inst = *it->second.instance;
    const clap_abi::Plugin* plugin = inst.handle->plugin();
    const auto fail = [&](std::string_view step, std::string_view detail) {
        return Unexpected("clap " + inst.path + ": " + std::string(step) + ": " + std::string(detail));
    };
    log::debug(CLAP_HOST_TARGET, "clap editor binding to instance",
               {log::field("node_id", node_id), log::field("path", inst.path), log::field("serial", inst.serial)});
    const auto* gui = inst.handle->extension<clap_abi::PluginGui>(clap_abi::EXT_GUI);
    if (!gui) return fail("gui extension", "plugin does not implement it");
    if (!gui->is_api_supported || !gui->is_api_supported(plugin, clap_abi::WINDOW_API_X11, false))
        return fail("is_api_supported", "plugin does not support an embedded GUI");
    // A later step can fail after create has succeeded. The flag then stays set, so the next open
    // continues with the existing GUI instead of creating a second one; close_gui clears it.
    if (!inst.gui_created) {
        log::debug(CLAP_HOST_TARGET, "clap gui create", {log::field("node_id", node_id), log::field("path", inst.path)});
        if (!gui->create || !gui->create(plugin, clap_abi::WINDOW_API_X11, false))
            return fail("gui create", "the plug-in refused to create its GUI");
        inst.gui_created = true;
    }
    if (gui->set_scale) (void)gui->set_scale(plugin, window.scale_factor());
    const auto native = window.native_handle();
    if (!native) return fail("window handle", native.error());
    if (native.value().kind != NativeWindowHandle::Kind::X11)
        return fail("window handle", "unsupported handle for this platform");
    clap_abi::Window parent{};
    parent.api = clap_abi::WINDOW_API_X11;
    parent.x11 = native.value().x11;
    if (!gui->set_parent || !gui->set_parent(plugin, &parent))
        return fail("set_parent", "the plug-in refused the parent window");

    // The plug-in's own size is taken only if both sides lie within 100 to 8000. A report of 1200
    // by 50 fails on the height, so 800 by 600 is used.
    EditorSize first{800, 600};
    std::uint32_t w = 0, h = 0;
    if (gui->get_size && gui->get_size(plugin, &w, &h) && size_in_range(w) && size_in_range(h)) first = {w, h};
    if (gui->set_size) (void)gui->set_size(plugin, first.width, first.height);
    log::debug(CLAP_HOST_TARGET, "clap gui show",
               {log::field("node_id", node_id), log::field("path", inst.path),
                log::display("hinted", std::to_string(first.width) + "x" + std::to_string(first.height))});
    if (!gui->show || !gui->show(plugin))
        log::warn(CLAP_HOST_TARGET, "plugin refused gui show; view stays parented",
                  {log::field("node_id", node_id), log::field("path", inst.path),
                   log::display("err", "show returned false")});
    // The size is asked for again because showing the GUI may have changed it, now with a minimum
    // of 400 by 300. A reported 300 by 200 passes the first check but ends here as 800 by 600,
    // which is sent to the plug-in and returned to the caller.
    EditorSize final_size{800, 600};
    w = h = 0;
    if (gui->get_size && gui->get_size(plugin, &w, &h) && size_in_range(w) && size_in_range(h) && w >= 400 && h >= 300)
        final_size = {w, h};
    if (gui->set_size) (void)gui->set_size(plugin, final_size.width, final_size.height);
    return final_size;
}

void ClapRegistry::close_gui(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    // A repeated close, or one for a GUI that was never created, stops here, so destroy is not
    // called without a matching create.
    if (it == instances_.end() || !it->second.instance->gui_created) return;
    ClapInstance& inst = *it->second.instance;
    if (const auto* gui = inst.handle->extension<clap_abi::PluginGui>(clap_abi::EXT_GUI)) {
        if (gui->hide) gui->hide(inst.handle->plugin());
        if (gui->destroy) gui->destroy(inst.handle->plugin());
    }
    inst.gui_created = false;
}

void ClapRegistry::report_start_failure(ClapInstance& instance, const std::string& node_id) {
    ClapPluginHandle& h = *instance.handle;
    // CLAP calls start_processing on the audio thread, so its failure arrives as an atomic flag
    // and is logged from the main thread. The second flag keeps this to one log line per handle
    // instead of one per tick.
    if (h.start_failure_reported || !h.start_failed.load(std::memory_order_acquire)) return;
    h.start_failure_reported = true;
    log::error(CLAP_HOST_TARGET, "start " + instance.plugin_id + ": start_processing returned false",
               {log::field("node_id", node_id)});
}

void ClapRegistry::tick() {
    const Clock::time_point now = clock_();
    for (auto& [node_id, e] : instances_) {
        report_start_failure(*e.instance, node_id);
        e.instance->handle->host().run_main_thread_work(now);
    }
    std::vector<std::unique_ptr<ClapInstance>> doomed;
    // Retired entries are examined before the map is swept, so an entry moved over by the second
    // loop is first looked at on the next tick.
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (releasable(*it)) {
            doomed.push_back(std::move(it->instance));
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = instances_.begin(); it != instances_.end();) {
        if (it->second.node_alive->load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        close_editor_window(it->first);
        if (releasable(it->second)) doomed.push_back(std::move(it->second.instance));
        else retired_.push_back(std::move(it->second));  // its node still holds a share: a later tick
        it = instances_.erase(it);
    }
    // Destruction waits until both loops are done, since a plug-in calling back could otherwise
    // change a container that is still being iterated.
    for (auto& record : doomed) destroy_clap_instance(std::move(record));
}

}  // namespace tessel
