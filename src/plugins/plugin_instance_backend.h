// The per-format life of plug-in instances (create, unload, status, parameters, state, editor, main-thread
// tick). One implementation per format; reached through the plug-in registry by node id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "effects/plugin_host.h"
#include "graph/plugin_format.h"
#include "plugins/plugin_editor_window.h"
#include "plugins/plugin_records.h"

namespace tessel {

// set_parameter's answer: success, or unsupported with the mechanism the format uses instead.
struct SetParameterResult {
    bool supported = true;
    std::string_view unsupported_text;
};

class PluginInstanceBackend {
public:
    virtual ~PluginInstanceBackend() = default;
    virtual PluginFormat format() const = 0;

    // Audio thread: loads, creates and activates the plug-in, restores the saved state, registers the instance
    // under the node id; answers the processing node or an error text (marshalling errors included).
    virtual PluginLoadResult create_instance(const PluginCreateRequest& request) = 0;
    // Retires the node's instance; it is destroyed on the main thread once its node is gone. Errors are dropped.
    virtual void unload_instance(const std::string& node_id) = 0;
    // None, an empty list, none: for an unknown node id and for any marshalling failure.
    virtual std::optional<PluginStatus> instance_status(const std::string& node_id) = 0;
    virtual std::vector<PluginParamInfo> instance_params(const std::string& node_id) = 0;
    virtual std::optional<std::string> save_state(const std::string& node_id) = 0;
    virtual SetParameterResult set_parameter(const std::string& node_id, std::uint32_t param_id, double value) = 0;
    virtual Expected<EditorSize, std::string> open_editor(const std::string& node_id,
                                                          std::shared_ptr<PluginEditorWindow> window) = 0;
    // UI main thread only.
    virtual void close_editor(const std::string& node_id) = 0;
    // UI main thread only, every 16 ms: due timers, requested callbacks, and destruction of released instances.
    virtual void main_thread_tick() = 0;
};

}  // namespace tessel
