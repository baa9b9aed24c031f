// VST3 backend operations: owned copies of the inputs go into one main-thread job each; the caller waits at
// most 5 s.
#include "plugins/vst3/vst3_instance_backend.h"

#include <variant>

namespace tessel {

Vst3InstanceBackend::Vst3InstanceBackend(PluginMainThread& main, std::unique_ptr<Vst3Registry> registry,
                                         std::function<void()> start_timer, PluginEditorWindows* windows)
    : main_(main), registry_(std::move(registry)), start_timer_(std::move(start_timer)), windows_(windows) {}

Vst3InstanceBackend::~Vst3InstanceBackend() {
    if (!main_.ready()) return;
    (void)main_.run_and_wait<std::monostate>([registry = std::move(registry_)]() mutable {
        registry.reset();
        return std::monostate{};
    });
}

PluginLoadResult Vst3InstanceBackend::create_instance(const PluginCreateRequest& request) {
    if (start_timer_) start_timer_();
    auto reply = main_.run_and_wait<PluginLoadResult>(
        [registry = registry_, request]() { return registry->create(request); });
    if (!reply) return reply.error();
    return std::move(reply.value());
}

void Vst3InstanceBackend::unload_instance(const std::string& node_id) {
    // The editor window goes with the instance, so a node created again never shows an empty window.
    (void)main_.run_and_wait<std::monostate>([registry = registry_, windows = windows_, node_id] {
        registry->unload(node_id);
        if (windows) windows->close_editor_window(node_id);
        return std::monostate{};
    });
}

std::optional<PluginStatus> Vst3InstanceBackend::instance_status(const std::string& node_id) {
    auto reply = main_.run_and_wait<std::optional<PluginStatus>>(
        [registry = registry_, node_id] { return registry->status(node_id); });
    return reply ? std::move(reply.value()) : std::nullopt;
}

std::vector<PluginParamInfo> Vst3InstanceBackend::instance_params(const std::string& node_id) {
    auto reply = main_.run_and_wait<std::optional<std::vector<PluginParamInfo>>>(
        [registry = registry_, node_id] { return registry->parameters(node_id); });
    if (!reply || !reply.value()) return {};
    return std::move(*reply.value());
}

std::optional<std::string> Vst3InstanceBackend::save_state(const std::string& node_id) {
    auto reply = main_.run_and_wait<std::optional<std::string>>(
        [registry = registry_, node_id] { return registry->save_state(node_id); });
    return reply ? std::move(reply.value()) : std::nullopt;
}

SetParameterResult Vst3InstanceBackend::set_parameter(const std::string& node_id, std::uint32_t param_id,
                                                      double value) {
    (void)main_.run_and_wait<bool>(
        [registry = registry_, node_id, param_id, value] { return registry->set_param(node_id, param_id, value); });
    return {};
}

Expected<EditorSize, std::string> Vst3InstanceBackend::open_editor(const std::string& node_id,
                                                                   std::shared_ptr<PluginEditorWindow> window) {
    const auto native = window->native_handle();
    if (!native) return Unexpected("vst3 " + node_id + ": window handle: " + native.error());
    if (native.value().kind != NativeWindowHandle::Kind::X11)
        return Unexpected("vst3 " + node_id + ": VST3 editors need an X11 or Win32 window, got " +
                          native.value().description);
    const unsigned long parent = native.value().x11;
    auto reply = main_.run_and_wait<Expected<EditorSize, std::string>>(
        [registry = registry_, node_id, parent, window = std::move(window)]() mutable {
            return registry->open_editor(node_id, parent, std::move(window));
        });
    if (!reply) return Unexpected(reply.error());
    return std::move(reply.value());
}

void Vst3InstanceBackend::close_editor(const std::string& node_id) { registry_->close_editor(node_id); }

void Vst3InstanceBackend::main_thread_tick() { registry_->tick(); }

}  // namespace tessel
