// Stopping and releasing a running pipeline in a fixed order: threads told to stop and joined, device streams paused
// before they close, plug-in instances unloaded, the live speaker-stream count kept exact.
// Run by the audio thread for Stop, at its own end, after a failed start and when applying a graph fails.
#pragma once

#include <memory>

namespace tessel {

struct PipelineRuntime;
struct InputRuntime;
struct SpeakerOutput;
struct OutputRuntime;
struct NodeState;
class PluginHost;

// Pause (a failed pause is a warning), close, join, count down, then release the rest.
void release_speaker_output(SpeakerOutput& speaker);
// Pause a device stream, close it or stop its thread, then release the broadcast and the cells.
void release_input_runtime(InputRuntime& input);
// Stop and join the sink thread, then release the rest.
void release_output_runtime(OutputRuntime& output);
// Unloads every plug-in instance the node state registered from `host` (when there is one), then empties it.
void release_plugin_nodes(NodeState& node_state, PluginHost* host);

// Stops and empties every part of the runtime; only the stored graph survives. Never fails.
void stop_pipeline_runtime(PipelineRuntime& runtime);

// Releases a whole runtime: stop_pipeline_runtime, then the emptied parts and the graph.
void teardown_pipeline(std::unique_ptr<PipelineRuntime> runtime);
// The same sequence for the runtime of a start that failed.
inline void discard_failed_start(std::unique_ptr<PipelineRuntime> runtime) { teardown_pipeline(std::move(runtime)); }

}  // namespace tessel
