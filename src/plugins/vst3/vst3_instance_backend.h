// The VST3 PluginInstanceBackend: each operation hops to the UI main thread, where the VST3 registry does the
// work, and turns marshalling failures into the operation's fallback (create and open_editor pass them on).
// Owned by the plug-in registry.
#pragma once

#include "plugins/main_thread_instance_backend.h"
#include "plugins/vst3/vst3_registry.h"

namespace tessel {

class Vst3InstanceBackend final : public MainThreadInstanceBackend<Vst3Registry> {
public:
    using MainThreadInstanceBackend::MainThreadInstanceBackend;

    PluginFormat format() const override { return PluginFormat::Vst3; }
    SetParameterResult set_parameter(const std::string& node_id, std::uint32_t param_id, double value) override;
    Expected<EditorSize, std::string> open_editor(const std::string& node_id,
                                                  std::shared_ptr<PluginEditorWindow> window) override;
    void close_editor(const std::string& node_id) override;

    // Loop thread only (tests).
    Vst3Registry& registry() { return *registry_; }
};

}  // namespace tessel
