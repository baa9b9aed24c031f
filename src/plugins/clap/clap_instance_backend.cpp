// The CLAP backend's own operations, parameters and editors: owned copies of the inputs go into one
// main-thread job each, as in the shared operations; the caller waits at most 5 s.
#include "plugins/clap/clap_instance_backend.h"

namespace tessel {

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

}  // namespace tessel
