// The CLAP PluginInstanceBackend: each operation hops to the UI main thread, where the CLAP registry does the
// work, and turns marshalling failures into the operation's fallback (create and open_editor pass them on).
// Owned by the plug-in registry.
#pragma once

#include "plugins/clap/clap_registry.h"
#include "plugins/main_thread_instance_backend.h"

namespace tessel {

class ClapInstanceBackend final : public MainThreadInstanceBackend<ClapRegistry> {
public:
    using MainThreadInstanceBackend::MainThreadInstanceBackend;

    PluginFormat format() const override { return PluginFormat::Clap; }
    SetParameterResult set_parameter(const std::string& node_id, std::uint32_t param_id, double value) override;
    Expected<EditorSize, std::string> open_editor(const std::string& node_id,
                                                  std::shared_ptr<PluginEditorWindow> window) override;
    void close_editor(const std::string& node_id) override;
};

}  // namespace tessel
