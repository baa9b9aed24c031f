// Lists the effect parameter tables as JSON for graph-check. See effect_params_json.h.
#include "effect_params_json.h"

#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "graph/effect_params.h"
#include "graph/effect_settings.h"
#include "runtime_graph_json.h"

namespace tessel {
namespace {

using Out = nlohmann::ordered_json;

std::string_view conversion_name(ParamConversion conversion) {
    switch (conversion) {
        case ParamConversion::None: return "none";
        case ParamConversion::DbToGain: return "dbToGain";
        case ParamConversion::DbToGainFloor: return "dbToGainFloor";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new enumerator is not handled.
    return "none";
}

std::string_view presence_name(json_read::Presence presence) {
    switch (presence) {
        case json_read::Presence::Required: return "required";
        case json_read::Presence::Default: return "default";
        case json_read::Presence::NoneWhenAbsent: return "noneWhenAbsent";
    }
    return "required";
}

// An infinite bound of either sign means that end is open. It is caught here because json_number
// would turn it into the text "inf" or "-inf".
Out bound(float value) { return std::isinf(value) ? Out(nullptr) : json_number(value); }

// The node kind of a settings variant: its name with the first letter in lower case ("NoiseGate" -> "noiseGate").
std::string node_kind_of(std::size_t variant_index) {
    std::string name(effect_settings_name(variant_index));
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return name;
}

template <typename Record>
Out table_json() {
    Out rows = Out::array();
    for (const auto& param : EffectParams<Record>::numbers) {
        // The list of name and value pairs becomes one JSON object per parameter, and ordered_json
        // keeps the keys in the order written here.
        rows.push_back({{"key", param.key},
                        {"member", param.member_name},
                        {"presence", presence_name(param.presence)},
                        {"conversion", conversion_name(param.conversion)},
                        {"min", bound(param.min)},
                        {"max", bound(param.max)},
                        {"live", param.live}});
    }
    return rows;
}

template <std::size_t... I>
Out all_tables(std::index_sequence<I...>) {
    // The comma fold below calls one lambda per variant index, from left to right, so the keys
    // come out in the order of the variant's alternatives.
    Out out = Out::object();
    (
        [&] {
            using Record = std::variant_alternative_t<I, EffectSettings::Variant>;
            // Leaves only this alternative's lambda, so a kind without number parameters gets no
            // key rather than an empty array.
            if (EffectParams<Record>::numbers.empty()) return;
            out[node_kind_of(I)] = table_json<Record>();
        }(),
        ...);
    return out;
}

}  // namespace

nlohmann::ordered_json effect_params_to_json() {
    // The indices are taken from the variant itself, so a new alternative is listed without a
    // change here, provided EffectParams has a numbers table for it.
    return all_tables(std::make_index_sequence<std::variant_size_v<EffectSettings::Variant>>{});
}

}  // namespace tessel
