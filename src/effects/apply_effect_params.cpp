// update_effect on the audio thread: each key of the node's handle kind, converted as the cells expect;
// plug-in parameters go to the node's ring and to its recorded backend; `bypassed` goes to the bypass flag.
#include "effects/apply_effect_params.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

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

template <typename Convert>
void set_number(const json& data, std::string_view key, const ParamCellPtr& cell, Convert convert) {
    if (const auto x = number_at(data, key)) cell->store(convert(*x));
}

float raw(float x) { return x; }
auto least(float a) { return [a](float x) { return at_least(x, a); }; }
auto most(float b) { return [b](float x) { return at_most(x, b); }; }
auto clamped(float a, float b) { return [a, b](float x) { return clamp_to(x, a, b); }; }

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
            if constexpr (std::is_same_v<H, GainHandles>) {
                set_number(data, "gainDb", h.gain, db_to_lin);
            } else if constexpr (std::is_same_v<H, MuteHandles>) {
                const auto it = data.find("muted");
                if (it != data.end() && it->is_boolean()) h.muted->store(it->template get<bool>());
            } else if constexpr (std::is_same_v<H, ChannelBalanceHandles>) {
                set_number(data, "leftGainDb", h.left_gain, db_to_lin);
                set_number(data, "rightGainDb", h.right_gain, db_to_lin);
            } else if constexpr (std::is_same_v<H, SaturatorHandles>) {
                set_number(data, "thresholdDb", h.ceiling, db_to_lin_floor);
                set_number(data, "driveDb", h.drive, db_to_lin);
            } else if constexpr (std::is_same_v<H, EqHandles>) {
                const auto it = data.find("gainsDb");
                if (it == data.end() || !it->is_array()) return;
                for (std::size_t i = 0; i < it->size() && i < h.band_gains_db.size(); ++i) {
                    const json& element = (*it)[i];
                    if (element.is_number()) h.band_gains_db[i]->store(static_cast<float>(element.template get<double>()));
                }
            } else if constexpr (std::is_same_v<H, LimiterHandles>) {
                set_number(data, "ceilingDb", h.ceiling, db_to_lin_floor);
                set_number(data, "releaseMs", h.release_ms, least(0.1f));
            } else if constexpr (std::is_same_v<H, CompressorHandles>) {
                set_number(data, "thresholdDb", h.threshold_db, raw);
                set_number(data, "ratio", h.ratio, least(1.0f));
                set_number(data, "attackMs", h.attack_ms, least(0.01f));
                set_number(data, "releaseMs", h.release_ms, least(0.1f));
                set_number(data, "kneeDb", h.knee_db, least(0.0f));
                set_number(data, "makeupDb", h.makeup_db, raw);
            } else if constexpr (std::is_same_v<H, NoiseGateHandles>) {
                set_number(data, "thresholdDb", h.threshold_db, raw);
                set_number(data, "rangeDb", h.range_db, most(0.0f));
                set_number(data, "attackMs", h.attack_ms, least(0.01f));
                set_number(data, "holdMs", h.hold_ms, least(0.0f));
                set_number(data, "releaseMs", h.release_ms, least(0.1f));
            } else if constexpr (std::is_same_v<H, DelayHandles>) {
                set_number(data, "timeMs", h.time_ms, least(1.0f));
                set_number(data, "feedback", h.feedback, clamped(0.0f, 0.95f));
                set_number(data, "mix", h.mix, clamped(0.0f, 1.0f));
            } else if constexpr (std::is_same_v<H, ReverbHandles>) {
                set_number(data, "roomSize", h.room_size, clamped(0.0f, 1.0f));
                set_number(data, "damping", h.damping, clamped(0.0f, 1.0f));
                set_number(data, "width", h.width, clamped(0.0f, 1.0f));
                set_number(data, "mix", h.mix, clamped(0.0f, 1.0f));
            } else if constexpr (std::is_same_v<H, NoiseSuppressorHandles>) {
                set_number(data, "attenuationLimitDb", h.attenuation_limit_db, least(0.0f));
                set_number(data, "postFilterBeta", h.post_filter_beta, least(0.0f));
                set_number(data, "minThreshDb", h.min_thresh_db, raw);
                set_number(data, "maxErbThreshDb", h.max_erb_thresh_db, raw);
                set_number(data, "maxDfThreshDb", h.max_df_thresh_db, raw);
            } else if constexpr (std::is_same_v<H, DeclickHandles>) {
                set_number(data, "sensitivity", h.sensitivity, clamped(0.0f, 1.0f));
                set_number(data, "maxWidthMs", h.max_width_ms, clamped(0.3f, 5.0f));
            } else if constexpr (std::is_same_v<H, DeEsserHandles>) {
                set_number(data, "frequency", h.frequency, clamped(2000.0f, 16000.0f));
                set_number(data, "thresholdDb", h.threshold_db, clamped(-80.0f, 0.0f));
                set_number(data, "ratio", h.ratio, clamped(1.0f, 12.0f));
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
