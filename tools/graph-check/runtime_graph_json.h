// Writes a runtime graph as JSON for the graph-check developer tool (inputs, outputs, effect nodes, edges).
// Field order is fixed so the output stays stable between runs and versions.
#pragma once

#include <nlohmann/json.hpp>

#include "graph/runtime_graph.h"

namespace tessel {

nlohmann::ordered_json runtime_graph_to_json(const RuntimeGraph& graph);

}  // namespace tessel
