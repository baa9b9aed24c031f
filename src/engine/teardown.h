// Stopping and releasing a running pipeline in a fixed order: threads told to stop and joined, device streams paused
// before they close, plug-in instances unloaded, the live speaker-stream count kept exact.
// Run by the audio thread for Stop, at its own end, after a failed start and when applying a graph fails.
#pragma once

#include <memory>

namespace tessel {

struct PipelineRuntime;
struct InputRuntime;
struct OutputRuntime;
struct EffectHandleRegistry;
class PluginHost;

// Pause a device stream, close it or stop its thread, then release the broadcast and the cells.
void release_input_runtime(InputRuntime& input);
// A speaker's stream is paused (a failed pause is a warning), closed and counted down first; then the sink thread
// is stopped and joined and the rest released.
void release_output_runtime(OutputRuntime& output);
// Unloads every plug-in instance the registry recorded from `host` (when there is one), then empties it.
void release_plugin_nodes(EffectHandleRegistry& effects, PluginHost* host);

// Stops and empties every part of the runtime; only the stored graph survives. Never fails.
void stop_pipeline_runtime(PipelineRuntime& runtime);

// Releases a whole runtime: stop_pipeline_runtime, then the emptied parts and the graph.
void teardown_pipeline(std::unique_ptr<PipelineRuntime> runtime);
// The same sequence for the runtime of a start that failed.
inline void discard_failed_start(std::unique_ptr<PipelineRuntime> runtime) { teardown_pipeline(std::move(runtime)); }

}  // namespace tessel
