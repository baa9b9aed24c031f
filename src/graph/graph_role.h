// One role of a graph node in validation: an input, an output or a processing step (a webRtcCollaborator
// node may have both an output and an input role). Made by build_runtime_graph, read by collect_effect_nodes.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "graph/node_kind.h"

namespace tessel {

enum class RoleKind : std::uint8_t { Input, Output, Processing };

struct GraphRole {
    std::string id;                            // node id; "<node id>#recv" for a WebRTC receive role
    const nlohmann::json* data = nullptr;      // the node's data, borrowed from the document
    RoleKind role = RoleKind::Processing;
    NodeKind kind = NodeKind::Gain;
};

}  // namespace tessel
