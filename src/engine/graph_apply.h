// Applying a runtime graph to the running pipeline on every start and reconcile: each output is kept, re-planned or
// reopened by comparing plan signatures; what goes away or changes is closed, then the build opens what is missing.
// Called by the audio thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/app_handle.h"
#include "core/audio_result.h"
#include "engine/control/audio_thread.h"
#include "graph/graph_spec.h"
#include "graph/runtime_graph.h"

namespace tessel {

struct PipelineRuntime;
class PipelineServices;
class PluginHost;

enum class OutputChange { Keep, Replan, Reopen };

// The decision for every output of the new graph (and "__monitor__" when the graph wants it), sharing rule applied.
std::unordered_map<std::string, OutputChange> classify_output_changes(const PipelineRuntime& runtime, const RuntimeGraph& graph);

// When nothing any plan depends on changed, records the graph and stops nothing; otherwise closes what goes away,
// then builds. A failed speaker whose device is still away is kept, failed, beside the build rather than opened
// (which would fail it). A failed build leaves an emptied runtime without a graph.
AudioResult apply_runtime_graph(PipelineRuntime& runtime, const RuntimeGraph& graph, AppHandle app, PipelineServices& services);

// Validates the document against the running recordings and applies it; a refused graph changes nothing.
AudioResult reconcile_running_pipeline(PipelineRuntime& runtime, const GraphSpec& graph, AppHandle app,
                                       PipelineServices& services);

// The audio thread's pipeline steps on top of `services`, which must outlive the thread.
PipelineOps pipeline_ops(PipelineServices& services);
// The same, sharing ownership of `services` and `plugin_host` with the steps: what the never-joined audio thread
// uses lives as long as the thread does.
PipelineOps pipeline_ops(std::shared_ptr<PipelineServices> services, std::shared_ptr<PluginHost> plugin_host);

}  // namespace tessel
