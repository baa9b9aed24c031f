// update_effect on the audio thread: each number of the node's handle kind, converted as the cells expect;
// plug-in parameters go to the node's ring and to its recorded backend; `bypassed` goes to the bypass flag.
#include "effects/apply_effect_params.h"

#include "effects/effect_param_cells.h"
#include "effects/plugin_host.h"

namespace tessel {
namespace {

void apply_handles(EffectParamHandles& handles, const EffectUpdate& update, PluginHost* host) {
    std::visit(
        [&](auto& h) {
            using H = std::decay_t<decltype(h)>;
            if constexpr (TableHandles<H>) {
                for_each_live_cell(h, [&](const auto& param, const ParamCellPtr& cell) {
                    if (const auto x = update.number(param.key)) cell->store(cell_value(param, *x));
                });
            } else if constexpr (std::is_same_v<H, MuteHandles>) {
                if (update.muted) h.muted->store(*update.muted);
            } else if constexpr (std::is_same_v<H, EqHandles>) {
                if (!update.gains_db) return;
                for (std::size_t i = 0; i < h.band_gains_db.size(); ++i) {
                    if (const auto gain = (*update.gains_db)[i]) h.band_gains_db[i]->store(*gain);
                }
            } else if constexpr (std::is_same_v<H, PluginHandles>) {
                if (!host || !h.param_ring) return;
                for (const auto& change : update.plugin_params) host->push_param_change(*h.param_ring, change.id, change.value);
            }
        },
        handles);
}

}  // namespace

void apply_effect_params(EffectHandleRegistry& registry, const std::string& node_id, const EffectUpdate& update,
                         PluginHost* plugin_host) {
    if (const auto it = registry.param_handles.find(node_id); it != registry.param_handles.end()) {
        apply_handles(it->second, update, plugin_host);
    }
    if (PluginHost* host = plugin_host) {
        for (const auto& change : update.plugin_params) {
            // The backend's answer is not needed: a node without a recorded backend simply ignores it.
            (void)host->set_backend_parameter(node_id, change.id, change.value);
        }
    }
    if (const auto it = registry.bypass.find(node_id); it != registry.bypass.end()) {
        if (update.bypassed) it->second->store(*update.bypassed);
    }
}

}  // namespace tessel
