// The number parameters of each built-in effect, defined once: the JSON key (in the node's data and in
// update_effect), the member of the node's record, whether the key is required, how the running effect's cell
// holds the value (conversion and range) and whether a running effect takes a new value live. Read by the graph
// reader, build_effect, apply_effect_params, the plan signature and graph-check (which prints them for the
// front-end's generated parameter table).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/json_record_reader.h"
#include "graph/effect_data.h"

namespace tessel {

// How an effect's cell holds a parameter: as given, or a level in dB as a linear gain (the floor form maps
// -inf dB to the smallest gain rather than 0).
enum class ParamConversion : std::uint8_t { None, DbToGain, DbToGainFloor };

template <typename Record>
struct NumberParam {
    static constexpr float OPEN = std::numeric_limits<float>::infinity();

    std::string_view key;
    float Record::*member;
    std::string_view member_name;  // the member's own name, for graph-check's listing of the tables
    json_read::Presence presence = json_read::Presence::Required;
    ParamConversion conversion = ParamConversion::None;
    float min = -OPEN;  // the cell keeps the value within [min, max]
    float max = OPEN;
    bool live = true;  // false: a new value rebuilds the effect (it is part of the plan signature)
};

// The table of a record: `EffectParams<R>::numbers`, in the record's declaration order. Records without number
// parameters (mute, the meters, plug-ins) have an empty table.
template <typename Record>
struct EffectParams {
    static constexpr std::array<NumberParam<Record>, 0> numbers{};
};

namespace effect_param_tables {
using json_read::Presence;
constexpr auto Required = Presence::Required;
constexpr auto Default = Presence::Default;
constexpr auto None = ParamConversion::None;
constexpr auto DbToGain = ParamConversion::DbToGain;
constexpr auto DbToGainFloor = ParamConversion::DbToGainFloor;
constexpr float OPEN = std::numeric_limits<float>::infinity();

// The member and its name, written once so the two cannot differ.
#define TESSEL_PARAM_MEMBER(Record, name) &Record::name, #name

inline constexpr std::array<NumberParam<GainData>, 1> GAIN = {{
    {"gainDb", TESSEL_PARAM_MEMBER(GainData, gain_db), Required, DbToGain},
}};
inline constexpr std::array<NumberParam<ChannelBalanceData>, 2> CHANNEL_BALANCE = {{
    {"leftGainDb", TESSEL_PARAM_MEMBER(ChannelBalanceData, left_gain_db), Required, DbToGain},
    {"rightGainDb", TESSEL_PARAM_MEMBER(ChannelBalanceData, right_gain_db), Required, DbToGain},
}};
inline constexpr std::array<NumberParam<SaturatorData>, 2> SATURATOR = {{
    {"thresholdDb", TESSEL_PARAM_MEMBER(SaturatorData, threshold_db), Required, DbToGainFloor},
    {"driveDb", TESSEL_PARAM_MEMBER(SaturatorData, drive_db), Required, DbToGain},
}};
inline constexpr std::array<NumberParam<LimiterData>, 3> LIMITER = {{
    {"ceilingDb", TESSEL_PARAM_MEMBER(LimiterData, ceiling_db), Required, DbToGainFloor},
    {"lookaheadMs", TESSEL_PARAM_MEMBER(LimiterData, lookahead_ms), Required, None, -OPEN, OPEN, false},
    {"releaseMs", TESSEL_PARAM_MEMBER(LimiterData, release_ms), Required, None, 0.1f},
}};
inline constexpr std::array<NumberParam<CompressorData>, 6> COMPRESSOR = {{
    {"thresholdDb", TESSEL_PARAM_MEMBER(CompressorData, threshold_db), Required},
    {"ratio", TESSEL_PARAM_MEMBER(CompressorData, ratio), Required, None, 1.0f},
    {"attackMs", TESSEL_PARAM_MEMBER(CompressorData, attack_ms), Required, None, 0.01f},
    {"releaseMs", TESSEL_PARAM_MEMBER(CompressorData, release_ms), Required, None, 0.1f},
    {"kneeDb", TESSEL_PARAM_MEMBER(CompressorData, knee_db), Required, None, 0.0f},
    {"makeupDb", TESSEL_PARAM_MEMBER(CompressorData, makeup_db), Required},
}};
inline constexpr std::array<NumberParam<NoiseGateData>, 5> NOISE_GATE = {{
    {"thresholdDb", TESSEL_PARAM_MEMBER(NoiseGateData, threshold_db), Required},
    {"rangeDb", TESSEL_PARAM_MEMBER(NoiseGateData, range_db), Required, None, -OPEN, 0.0f},
    {"attackMs", TESSEL_PARAM_MEMBER(NoiseGateData, attack_ms), Required, None, 0.01f},
    {"holdMs", TESSEL_PARAM_MEMBER(NoiseGateData, hold_ms), Required, None, 0.0f},
    {"releaseMs", TESSEL_PARAM_MEMBER(NoiseGateData, release_ms), Required, None, 0.1f},
}};
inline constexpr std::array<NumberParam<DelayData>, 3> DELAY = {{
    {"timeMs", TESSEL_PARAM_MEMBER(DelayData, time_ms), Required, None, 1.0f},
    {"feedback", TESSEL_PARAM_MEMBER(DelayData, feedback), Required, None, 0.0f, 0.95f},
    {"mix", TESSEL_PARAM_MEMBER(DelayData, mix), Required, None, 0.0f, 1.0f},
}};
inline constexpr std::array<NumberParam<ReverbData>, 4> REVERB = {{
    {"roomSize", TESSEL_PARAM_MEMBER(ReverbData, room_size), Required, None, 0.0f, 1.0f},
    {"damping", TESSEL_PARAM_MEMBER(ReverbData, damping), Required, None, 0.0f, 1.0f},
    {"width", TESSEL_PARAM_MEMBER(ReverbData, width), Required, None, 0.0f, 1.0f},
    {"mix", TESSEL_PARAM_MEMBER(ReverbData, mix), Required, None, 0.0f, 1.0f},
}};
inline constexpr std::array<NumberParam<NoiseSuppressorData>, 5> NOISE_SUPPRESSOR = {{
    {"attenuationLimitDb", TESSEL_PARAM_MEMBER(NoiseSuppressorData, attenuation_limit_db), Required, None, 0.0f},
    {"postFilterBeta", TESSEL_PARAM_MEMBER(NoiseSuppressorData, post_filter_beta), Default, None, 0.0f},
    {"minThreshDb", TESSEL_PARAM_MEMBER(NoiseSuppressorData, min_thresh_db), Default},
    {"maxErbThreshDb", TESSEL_PARAM_MEMBER(NoiseSuppressorData, max_erb_thresh_db), Default},
    {"maxDfThreshDb", TESSEL_PARAM_MEMBER(NoiseSuppressorData, max_df_thresh_db), Default},
}};
inline constexpr std::array<NumberParam<DeclickData>, 2> DECLICK = {{
    {"sensitivity", TESSEL_PARAM_MEMBER(DeclickData, sensitivity), Required, None, 0.0f, 1.0f},
    {"maxWidthMs", TESSEL_PARAM_MEMBER(DeclickData, max_width_ms), Default, None, 0.3f, 5.0f},
}};
inline constexpr std::array<NumberParam<DeEsserData>, 3> DE_ESSER = {{
    {"frequency", TESSEL_PARAM_MEMBER(DeEsserData, frequency), Required, None, 2000.0f, 16000.0f},
    {"thresholdDb", TESSEL_PARAM_MEMBER(DeEsserData, threshold_db), Required, None, -80.0f, 0.0f},
    {"ratio", TESSEL_PARAM_MEMBER(DeEsserData, ratio), Required, None, 1.0f, 12.0f},
}};

#undef TESSEL_PARAM_MEMBER

}  // namespace effect_param_tables

template <>
struct EffectParams<GainData> {
    static constexpr const auto& numbers = effect_param_tables::GAIN;
};
template <>
struct EffectParams<ChannelBalanceData> {
    static constexpr const auto& numbers = effect_param_tables::CHANNEL_BALANCE;
};
template <>
struct EffectParams<SaturatorData> {
    static constexpr const auto& numbers = effect_param_tables::SATURATOR;
};
template <>
struct EffectParams<LimiterData> {
    static constexpr const auto& numbers = effect_param_tables::LIMITER;
};
template <>
struct EffectParams<CompressorData> {
    static constexpr const auto& numbers = effect_param_tables::COMPRESSOR;
};
template <>
struct EffectParams<NoiseGateData> {
    static constexpr const auto& numbers = effect_param_tables::NOISE_GATE;
};
template <>
struct EffectParams<DelayData> {
    static constexpr const auto& numbers = effect_param_tables::DELAY;
};
template <>
struct EffectParams<ReverbData> {
    static constexpr const auto& numbers = effect_param_tables::REVERB;
};
template <>
struct EffectParams<NoiseSuppressorData> {
    static constexpr const auto& numbers = effect_param_tables::NOISE_SUPPRESSOR;
};
template <>
struct EffectParams<DeclickData> {
    static constexpr const auto& numbers = effect_param_tables::DECLICK;
};
template <>
struct EffectParams<DeEsserData> {
    static constexpr const auto& numbers = effect_param_tables::DE_ESSER;
};

// The parameter of `Record` called `key`; a key the table lacks does not compile where a constant is needed.
template <typename Record>
constexpr const NumberParam<Record>& number_param(std::string_view key) {
    for (const auto& param : EffectParams<Record>::numbers)
        if (param.key == key) return param;
    throw "no such parameter";
}

// Calls `visit(param)` for every number parameter of `Record`, in table order.
template <typename Record, typename Visit>
void for_each_number_param(Visit&& visit) {
    for (const auto& param : EffectParams<Record>::numbers) visit(param);
}

}  // namespace tessel
