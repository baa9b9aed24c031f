// The VST3 PluginInstanceBackend: each operation hops to the UI main thread, where the VST3 registry does the
// work, and turns marshalling failures into the operation's fallback (create and open_editor pass them on).
// Owned by the plug-in registry.
#pragma once

#include <functional>
#include <memory>

#include "plugins/main_thread.h"
#include "plugins/plugin_instance_backend.h"
#include "plugins/vst3/vst3_registry.h"

namespace tessel {

class Vst3InstanceBackend final : public PluginInstanceBackend {
public:
    // `start_timer` runs before every create (it starts the plug-in timer the first time).
    Vst3InstanceBackend(PluginMainThread& main, std::unique_ptr<Vst3Registry> registry,
                        std::function<void()> start_timer, PluginEditorWindows* windows);
    // The registry is dropped on the main thread when the loop still runs, else here.
    ~Vst3InstanceBackend() override;

    PluginFormat format() const override { return PluginFormat::Vst3; }
    PluginLoadResult create_instance(const PluginCreateRequest& request) override;
    // Retires the instance, detaches its editor view and closes the node's editor window.
    void unload_instance(const std::string& node_id) override;
    std::optional<PluginStatus> instance_status(const std::string& node_id) override;
    std::vector<PluginParamInfo> instance_params(const std::string& node_id) override;
    std::optional<std::string> save_state(const std::string& node_id) override;
    SetParameterResult set_parameter(const std::string& node_id, std::uint32_t param_id, double value) override;
    Expected<EditorSize, std::string> open_editor(const std::string& node_id,
                                                  std::shared_ptr<PluginEditorWindow> window) override;
    void close_editor(const std::string& node_id) override;
    void main_thread_tick() override;

    // Loop thread only (tests).
    Vst3Registry& registry() { return *registry_; }

private:
    PluginMainThread& main_;
    std::shared_ptr<Vst3Registry> registry_;
    std::function<void()> start_timer_;
    PluginEditorWindows* windows_;
};

}  // namespace tessel
