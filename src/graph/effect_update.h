// The changed parameters of one running effect node, typed: update_effect reads the editor's partial node data
// into this at the command edge, and apply_effect_params on the audio thread applies it to the node's cells.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/effect_params.h"
#include "graph/effect_settings.h"

namespace tessel {

namespace effect_update_detail {

template <typename Variant>
struct LiveKeys;

// Every live number key of the effect parameter tables, each once (a key that several effects share, such as
// `thresholdDb`, is one key here: what it means is decided by the node it reaches).
template <typename... Records>
struct LiveKeys<std::variant<Records...>> {
    static constexpr std::size_t UPPER = (std::size_t{0} + ... + EffectParams<Records>::numbers.size());

    static constexpr std::pair<std::array<std::string_view, UPPER>, std::size_t> collect() {
        std::array<std::string_view, UPPER> keys{};
        std::size_t count = 0;
        const auto add = [&](std::string_view key) {
            for (std::size_t i = 0; i < count; ++i)
                if (keys[i] == key) return;
            keys[count++] = key;
        };
        (
            [&] {
                for (const auto& param : EffectParams<Records>::numbers)
                    if (param.live) add(param.key);
            }(),
            ...);
        return {keys, count};
    }
};

using AllLiveKeys = LiveKeys<EffectSettings::Variant>;

template <std::size_t N>
constexpr std::array<std::string_view, N> first_keys() {
    std::array<std::string_view, N> keys{};
    const auto all = AllLiveKeys::collect().first;
    for (std::size_t i = 0; i < N; ++i) keys[i] = all[i];
    return keys;
}

}  // namespace effect_update_detail

// The JSON keys an effect takes live as numbers, in table order of first appearance.
inline constexpr std::size_t LIVE_NUMBER_KEY_COUNT = effect_update_detail::AllLiveKeys::collect().second;
inline constexpr std::array<std::string_view, LIVE_NUMBER_KEY_COUNT> LIVE_NUMBER_KEYS =
    effect_update_detail::first_keys<LIVE_NUMBER_KEY_COUNT>();

// One plug-in parameter change: the parameter id and its new value.
struct PluginParamChange {
    std::uint32_t id = 0;
    double value = 0.0;
    bool operator==(const PluginParamChange&) const = default;
};

// Only what the data held with a usable type is set; everything else stays as the running effect has it.
struct EffectUpdate {
    // Slot i holds LIVE_NUMBER_KEYS[i]'s number, narrowed to float (beyond the float range: an infinity).
    std::array<std::optional<float>, LIVE_NUMBER_KEY_COUNT> numbers{};
    // `gainsDb`: band i takes element i when that element is a number; elements past the tenth are dropped.
    std::optional<std::array<std::optional<float>, 10>> gains_db;
    std::optional<bool> muted;
    std::optional<bool> bypassed;
    // `pluginParams`: the members whose key is a decimal u32 and whose value is a number, ascending by key text.
    std::vector<PluginParamChange> plugin_params;

    // The number given for `key`; nothing for a key that is not a live number key.
    std::optional<float> number(std::string_view key) const;
    void set_number(std::string_view key, float value);

    bool operator==(const EffectUpdate&) const = default;
};

// Never fails: data that is not an object, missing keys and values of the wrong JSON type leave their parts unset.
EffectUpdate read_effect_update(const nlohmann::json& data);

}  // namespace tessel
