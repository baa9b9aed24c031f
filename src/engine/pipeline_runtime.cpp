// Construction of an empty pipeline runtime and the lookups of running outputs.
// Audio thread only.
#include "engine/pipeline_runtime.h"

namespace tessel {

// Makes a runtime with no inputs or outputs and answers lookups on its output map; returned
// pointers point into that map, so they survive rehashing but dangle once their entry is erased.
std::unique_ptr<PipelineRuntime> new_pipeline_runtime(PluginHost* plugin_host) {
    auto runtime = std::make_unique<PipelineRuntime>();
    runtime->plugin_host = plugin_host;
    return runtime;
}

const PlanSignature* find_output_runtime(const PipelineRuntime& runtime, std::string_view id) {
    auto it = runtime.outputs.find(std::string(id));
    if (it == runtime.outputs.end()) return nullptr;
    const auto& failed = it->second.stream_failed;
    // A null flag counts as not failed. A failed speaker stays in the map, so find_output and
    // count_outputs still see it.
    if (it->second.kind == OutputKind::Speaker && failed && failed->load()) return nullptr;
    return &it->second.signature;
}

const OutputRuntime* find_output(const PipelineRuntime& runtime, std::string_view id, OutputKind kind) {
    auto it = runtime.outputs.find(std::string(id));
    return it == runtime.outputs.end() || it->second.kind != kind ? nullptr : &it->second;
}

std::size_t count_outputs(const PipelineRuntime& runtime, OutputKind kind) {
    std::size_t n = 0;
    // Scans the whole map: two speakers and one recorder give 2 for Speaker, 0 for Monitor.
    for (const auto& [id, output] : runtime.outputs) n += output.kind == kind ? 1 : 0;
    return n;
}

}  // namespace tessel
