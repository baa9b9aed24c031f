// Validates a pipeline graph document into the runtime graph, or refuses it with the text the user reads.
// Called by the start command (no running recorders) and by the audio thread on every reconcile.
#pragma once

#include <map>
#include <string>

#include "core/audio_error.h"
#include "core/expected.h"
#include "graph/graph_spec.h"
#include "graph/runtime_graph.h"

namespace tessel {

// Node id -> sink of each file-recording output of the running pipeline; empty when starting.
using RunningRecorders = std::map<std::string, OutputSink, std::less<>>;

// The runtime graph, or AudioError::Validation with the first problem found. Reads the file system
// (whether a recording's folder and file exist) and nothing else; never creates or writes anything.
Expected<RuntimeGraph, AudioError> build_runtime_graph(const GraphSpec& graph, const RunningRecorders& running_recorders);

}  // namespace tessel
