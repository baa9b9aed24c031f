// The typed settings of one processing node, one variant per processing kind, made by effect_from_node.
// Plain data: the effects code builds processors from it, plan signatures compare it.
#include "graph/effect_settings.h"

#include <array>
#include <type_traits>

namespace tessel {
namespace {

constexpr std::array<std::string_view, 18> EFFECT_SETTINGS_NAMES = {
    "Gain",      "Mute",       "ChannelBalance", "Saturator", "Eq",    "LevelMeter",
    "LufsMeter", "Waveform",   "Spectrum",       "Limiter",   "Compressor", "NoiseGate",
    "Delay",     "Reverb",     "NoiseSuppressor", "Declick",  "DeEsser",    "Plugin",
};
static_assert(EFFECT_SETTINGS_NAMES.size() == std::variant_size_v<EffectSettings::Variant>);

template <typename T>
concept HasBypass = requires(const T& t) { t.bypassed; };

}  // namespace

std::string_view effect_settings_name(std::size_t variant_index) {
    return variant_index < EFFECT_SETTINGS_NAMES.size() ? EFFECT_SETTINGS_NAMES[variant_index] : "Unknown";
}

std::string_view effect_settings_name(const EffectSettings& settings) {
    return effect_settings_name(settings.value.index());
}

bool effect_settings_bypassed(const EffectSettings& settings) {
    return std::visit(
        [](const auto& v) {
            if constexpr (HasBypass<std::decay_t<decltype(v)>>) {
                return v.bypassed;
            } else {
                return false;
            }
        },
        settings.value);
}

}  // namespace tessel
