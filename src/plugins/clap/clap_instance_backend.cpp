// CLAP backend operations: owned copies of the inputs go into one main-thread job each; the caller waits at
// most 5 s.
#include "plugins/clap/clap_instance_backend.h"

#include <variant>

namespace tessel {

ClapInstanceBackend::ClapInstanceBackend(PluginMainThread& main, std::unique_ptr<ClapRegistry> registry,
                                         std::function<void()> start_timer, PluginEditorWindows* windows)
    : main_(main), registry_(std::move(registry)), start_timer_(std::move(start_timer)), windows_(windows) {}

ClapInstanceBackend::~ClapInstanceBackend() {
    if (!main_.ready()) return;
    (void)main_.run_and_wait<std::monostate>([registry = std::move(registry_)]() mutable {
        registry.reset();
        return std::monostate{};
    });
}

PluginLoadResult ClapInstanceBackend::create_instance(const PluginCreateRequest& request) {
    if (start_timer_) start_timer_();
    auto reply = main_.run_and_wait<PluginLoadResult>(
        [registry = registry_, request]() { return registry->create(request); });
    if (!reply) return reply.error();
    return std::move(reply.value());
}

void ClapInstanceBackend::unload_instance(const std::string& node_id) {
    (void)main_.run_and_wait<std::monostate>([registry = registry_, windows = windows_, node_id] {
        registry->unload(node_id);
        if (windows) windows->close_editor_window(node_id);
        return std::monostate{};
    });
}

std::optional<PluginStatus> ClapInstanceBackend::instance_status(const std::string& node_id) {
    auto reply = main_.run_and_wait<std::optional<PluginStatus>>(
        [registry = registry_, node_id] { return registry->status(node_id); });
    return reply ? std::move(reply.value()) : std::nullopt;
}

std::vector<PluginParamInfo> ClapInstanceBackend::instance_params(const std::string& node_id) {
    auto reply = main_.run_and_wait<std::optional<std::vector<PluginParamInfo>>>(
        [registry = registry_, node_id] { return registry->parameters(node_id); });
    if (!reply || !reply.value()) return {};
    return std::move(*reply.value());
}

std::optional<std::string> ClapInstanceBackend::save_state(const std::string& node_id) {
    auto reply = main_.run_and_wait<std::optional<std::string>>(
        [registry = registry_, node_id] { return registry->save_state(node_id); });
    return reply ? std::move(reply.value()) : std::nullopt;
}

SetParameterResult ClapInstanceBackend::set_parameter(const std::string&, std::uint32_t, double) {
    // CLAP parameter changes reach the plug-in only through the node's parameter ring.
    return {false, "notify_param_changed"};
}

Expected<EditorSize, std::string> ClapInstanceBackend::open_editor(const std::string& node_id,
                                                                   std::shared_ptr<PluginEditorWindow> window) {
    auto reply = main_.run_and_wait<Expected<EditorSize, std::string>>(
        [registry = registry_, node_id, window = std::move(window)]() mutable {
            auto size = registry->open_gui(node_id, *window);
            window.reset();
            return size;
        });
    if (!reply) return Unexpected(reply.error());
    return std::move(reply.value());
}

void ClapInstanceBackend::close_editor(const std::string& node_id) { registry_->close_gui(node_id); }

void ClapInstanceBackend::main_thread_tick() { registry_->tick(); }

}  // namespace tessel
