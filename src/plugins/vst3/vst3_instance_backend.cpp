// The VST3 backend's own operations, parameters and editors: owned copies of the inputs go into one
// main-thread job each, as in the shared operations; the caller waits at most 5 s.
#include "plugins/vst3/vst3_instance_backend.h"

namespace tessel {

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

}  // namespace tessel
