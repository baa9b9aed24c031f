// Turns live processing nodes into effect nodes: the node's kind and data become its EffectSettings.
// Called by build_runtime_graph for every validation.
#pragma once

#include <unordered_set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio_error.h"
#include "core/expected.h"
#include "graph/effect_settings.h"
#include "graph/graph_role.h"
#include "graph/node_kind.h"
#include "graph/runtime_graph.h"

namespace tessel {

// The settings of one processing node, or Validation "invalid {name} data: {reader error}".
// `kind` must be one of the eighteen processing kinds.
Expected<EffectSettings, AudioError> effect_from_node(std::string_view id, NodeKind kind, const nlohmann::json& data);

// Role ids; the views point into the roles' ids.
using RoleIdSet = std::unordered_set<std::string_view>;

// Effect nodes of every Processing role whose id is in `kept`, in role order; the first failure wins.
Expected<std::vector<RuntimeEffectNode>, AudioError> collect_effect_nodes(std::span<const GraphRole> roles,
                                                                          const RoleIdSet& kept);

}  // namespace tessel
