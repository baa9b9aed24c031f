// Construction of an empty pipeline runtime and the lookup of a running output's signature.
// Audio thread only.
#include "engine/pipeline_runtime.h"

#include "engine/plan/planning_functions.h"

namespace tessel {

std::unique_ptr<PipelineRuntime> new_pipeline_runtime(PluginHost* plugin_host) {
    auto runtime = std::make_unique<PipelineRuntime>();
    runtime->plugin_host = plugin_host;
    return runtime;
}

const PlanSignature* find_output_runtime(const PipelineRuntime& runtime, std::string_view id) {
    if (id == MONITOR_OUTPUT_ID) return runtime.monitor ? &runtime.monitor->signature : nullptr;
    const std::string key(id);
    if (auto it = runtime.speakers.find(key); it != runtime.speakers.end()) {
        const auto& failed = it->second.stream_failed;
        if (failed && failed->load()) return nullptr;
        return &it->second.signature;
    }
    if (auto it = runtime.recorders.find(key); it != runtime.recorders.end()) return &it->second.signature;
    if (auto it = runtime.net_senders.find(key); it != runtime.net_senders.end()) return &it->second.signature;
    return nullptr;
}

}  // namespace tessel
