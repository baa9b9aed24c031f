// Writes a runtime graph as JSON for the graph-check developer tool (inputs, outputs, effect nodes, edges).
// Field order is fixed so the output stays stable between runs and versions.
#pragma once

#include <nlohmann/json.hpp>

#include "graph/runtime_graph.h"

namespace tessel {

// A float as the shortest decimal that reads back to it (0.1f prints as 0.1, not 0.100000001490116);
// not-finite values as the texts "NaN", "inf" and "-inf".
nlohmann::ordered_json json_number(float value);

nlohmann::ordered_json runtime_graph_to_json(const RuntimeGraph& graph);

}  // namespace tessel
