// Live parameter updates of a running effect node (update_effect): converts and clamps the partial node
// data into the node's cells, plug-in parameter rings and backend. Called on the audio thread only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "effects/effect_handle_registry.h"

namespace tessel {

class PluginHost;

// Never fails: unknown nodes, foreign keys and values of the wrong type are skipped. Plug-in parameters go
// through `plugin_host`; without one they are skipped.
void apply_effect_params(EffectHandleRegistry& registry, const std::string& node_id, const nlohmann::json& data,
                         PluginHost* plugin_host = nullptr);

}  // namespace tessel
