// The typed settings of one processing node, one variant per processing kind, made by effect_from_node.
// Plain data: the effects code builds processors from it, plan signatures compare it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "graph/effect_data.h"
#include "graph/plugin_format.h"

namespace tessel {

struct EffectSettings {
    // Every variant but Plugin is the node's record, values unchanged; the meters carry nothing.
    using Gain = GainData;
    using Mute = MuteData;
    using ChannelBalance = ChannelBalanceData;
    using Saturator = SaturatorData;
    using Eq = EqData;
    using LevelMeter = LevelMeterData;
    using LufsMeter = LufsMeterData;
    using Waveform = WaveformData;
    using Spectrum = SpectrumData;
    using Limiter = LimiterData;
    using Compressor = CompressorData;
    using NoiseGate = NoiseGateData;
    using Delay = DelayData;
    using Reverb = ReverbData;
    using NoiseSuppressor = NoiseSuppressorData;
    using Declick = DeclickData;
    using DeEsser = DeEsserData;
    // The node's id, then the values of its PluginData.
    struct Plugin {
        std::string node_id;
        std::optional<PluginFormat> format;
        std::string path;
        std::string plugin_id;
        bool bypassed = false;
        std::optional<std::string> state;
        bool operator==(const Plugin&) const = default;
    };

    // Variant order is fixed (it is the variant tag 0..17).
    using Variant = std::variant<Gain, Mute, ChannelBalance, Saturator, Eq, LevelMeter, LufsMeter, Waveform,
                                 Spectrum, Limiter, Compressor, NoiseGate, Delay, Reverb, NoiseSuppressor,
                                 Declick, DeEsser, Plugin>;
    Variant value;

    bool operator==(const EffectSettings&) const = default;
};

// The variant's name, also the kind's display name in error texts: "Gain" .. "Plugin".
std::string_view effect_settings_name(const EffectSettings& settings);
std::string_view effect_settings_name(std::size_t variant_index);

// The variant's `bypassed` value; false for the four meters, which have none.
bool effect_settings_bypassed(const EffectSettings& settings);

}  // namespace tessel
