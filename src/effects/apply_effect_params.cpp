// update_effect on the audio thread: each key of the node's handle kind, converted as the cells expect;
// plug-in parameters go to the node's ring and to its recorded backend; `bypassed` goes to the bypass flag.
#include "effects/apply_effect_params.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "effects/effect_param_cells.h"
#include "effects/level_conversions.h"
#include "effects/plugin_host.h"

namespace tessel {
namespace {

using nlohmann::json;

// Any JSON number, taken as a double and narrowed to float (beyond the float range: an infinity).
std::optional<float> number_at(const json& data, std::string_view key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_number()) return std::nullopt;
    const double d = it->get<double>();
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}


// A decimal unsigned 32-bit key: optional leading '+', digits only, no overflow.
std::optional<std::uint32_t> parse_param_id(std::string_view key) {
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Calls `apply(id, value)` for every valid member of `pluginParams`, in ascending key order.
template <typename Apply>
void for_each_plugin_param(const json& data, Apply apply) {
    const auto it = data.find("pluginParams");
    if (it == data.end() || !it->is_object()) return;
    for (auto member = it->begin(); member != it->end(); ++member) {
        const auto id = parse_param_id(member.key());
        const json& value = member.value();
        if (!id || !value.is_number()) continue;
        apply(*id, value.get<double>());
    }
}

void apply_handles(EffectParamHandles& handles, const json& data, PluginHost* host) {
    std::visit(
        [&](auto& h) {
            using H = std::decay_t<decltype(h)>;
            if constexpr (TableHandles<H>) {
                for_each_live_cell(h, [&](const auto& param, const ParamCellPtr& cell) {
                    if (const auto x = number_at(data, param.key)) cell->store(cell_value(param, *x));
                });
            } else if constexpr (std::is_same_v<H, MuteHandles>) {
                const auto it = data.find("muted");
                if (it != data.end() && it->is_boolean()) h.muted->store(it->template get<bool>());
            } else if constexpr (std::is_same_v<H, EqHandles>) {
                const auto it = data.find("gainsDb");
                if (it == data.end() || !it->is_array()) return;
                for (std::size_t i = 0; i < it->size() && i < h.band_gains_db.size(); ++i) {
                    const json& element = (*it)[i];
                    if (element.is_number()) h.band_gains_db[i]->store(static_cast<float>(element.template get<double>()));
                }
            } else if constexpr (std::is_same_v<H, PluginHandles>) {
                if (!host || !h.param_ring) return;
                for_each_plugin_param(data, [&](std::uint32_t id, double value) {
                    host->push_param_change(*h.param_ring, id, value);
                });
            }
        },
        handles);
}

}  // namespace

void apply_effect_params(EffectHandleRegistry& registry, const std::string& node_id, const json& data,
                         PluginHost* plugin_host) {
    if (!data.is_object()) return;
    if (const auto it = registry.param_handles.find(node_id); it != registry.param_handles.end()) {
        apply_handles(it->second, data, plugin_host);
    }
    if (PluginHost* host = plugin_host) {
        for_each_plugin_param(data, [&](std::uint32_t id, double value) {
            // The backend's answer is not needed: a node without a recorded backend simply ignores it.
            (void)host->set_backend_parameter(node_id, id, value);
        });
    }
    if (const auto it = registry.bypass.find(node_id); it != registry.bypass.end()) {
        const auto b = data.find("bypassed");
        if (b != data.end() && b->is_boolean()) it->second->store(b->get<bool>());
    }
}

}  // namespace tessel
