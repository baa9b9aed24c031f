// Live parameter updates of a running effect node (update_effect): converts and clamps the typed update into the
// node's cells, plug-in parameter rings and backend. Called on the audio thread only.
#pragma once

#include <string>

#include "effects/effect_handle_registry.h"
#include "graph/effect_update.h"

namespace tessel {

class PluginHost;

// Never fails: unknown nodes and keys another kind of effect uses are skipped. Plug-in parameters go through
// `plugin_host`; without one they are skipped.
void apply_effect_params(EffectHandleRegistry& registry, const std::string& node_id, const EffectUpdate& update,
                         PluginHost* plugin_host = nullptr);

}  // namespace tessel
