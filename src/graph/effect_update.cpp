// Reads update_effect's partial node data into an EffectUpdate: the live number keys of the effect parameter
// tables, the equaliser bands, mute, bypass and plug-in parameters, each only when its JSON type fits.
#include "graph/effect_update.h"

#include <limits>
#include <string>

#include "core/json_value_read.h"

namespace tessel {
namespace {

using nlohmann::json;

std::optional<std::size_t> slot_of(std::string_view key) {
    for (std::size_t i = 0; i < LIVE_NUMBER_KEYS.size(); ++i)
        if (LIVE_NUMBER_KEYS[i] == key) return i;
    return std::nullopt;
}

// Any JSON number a 32-bit float holds. A number beyond the float range is skipped like a value of the wrong
// type: as an infinity it would turn a gain or a filter into infinities and NaNs.
std::optional<float> narrowed_number(const json& value) {
    auto number = json_read::read_f32(value);
    if (!number) return std::nullopt;
    return *number;
}

std::optional<bool> bool_at(const json& data, std::string_view key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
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

}  // namespace

std::optional<float> EffectUpdate::number(std::string_view key) const {
    const auto slot = slot_of(key);
    return slot ? numbers[*slot] : std::nullopt;
}

void EffectUpdate::set_number(std::string_view key, float value) {
    if (const auto slot = slot_of(key)) numbers[*slot] = value;
}

EffectUpdate read_effect_update(const json& data) {
    EffectUpdate update;
    if (!data.is_object()) return update;
    for (std::size_t i = 0; i < LIVE_NUMBER_KEYS.size(); ++i) {
        if (const auto it = data.find(LIVE_NUMBER_KEYS[i]); it != data.end()) update.numbers[i] = narrowed_number(*it);
    }
    if (const auto it = data.find("gainsDb"); it != data.end() && it->is_array()) {
        auto& bands = update.gains_db.emplace();
        for (std::size_t i = 0; i < it->size() && i < bands.size(); ++i) bands[i] = narrowed_number((*it)[i]);
    }
    update.muted = bool_at(data, "muted");
    update.bypassed = bool_at(data, "bypassed");
    if (const auto it = data.find("pluginParams"); it != data.end() && it->is_object()) {
        // An object's members come in ascending key order.
        for (auto member = it->begin(); member != it->end(); ++member) {
            const auto id = parse_param_id(member.key());
            if (id && member.value().is_number()) update.plugin_params.push_back({*id, member.value().get<double>()});
        }
    }
    return update;
}

}  // namespace tessel
