// The data records of the eighteen processing node kinds (effects, meters, plug-in) and their readers.
// Read by effect_from_node when a graph is validated; the values travel on in EffectSettings.
#include "graph/effect_data.h"

#include "core/json_record_reader.h"

namespace tessel {
namespace {

using json_read::Presence;
using json_read::read_bool;
using json_read::read_f32;
using json_read::ReadResult;
using json_read::RecordReader;
using Json = nlohmann::json;

constexpr auto Required = Presence::Required;
constexpr auto Default = Presence::Default;

// The ten band gains of the equaliser: an array of exactly ten numbers.
ReadResult<std::array<float, 10>> read_band_gains(const Json& value) {
    constexpr std::string_view expected = "an array of length 10";
    if (!value.is_array()) return Unexpected(json_read::invalid_type_of(value, expected));
    std::array<float, 10> gains{};
    for (std::size_t i = 0; i < value.size() && i < gains.size(); ++i) {
        auto gain = read_f32(value[i]);
        if (!gain) return Unexpected(std::move(gain).error());
        gains[i] = *gain;
    }
    if (value.size() < gains.size()) return Unexpected(json_read::invalid_length(value.size(), expected));
    if (value.size() > gains.size()) {
        return Unexpected(json_read::invalid_length(value.size(), "fewer elements in array"));
    }
    return gains;
}

// null means no format; otherwise one of the three names.
ReadResult<std::optional<PluginFormat>> read_optional_plugin_format(const Json& value) {
    if (value.is_null()) return std::optional<PluginFormat>();
    auto format = read_plugin_format(value);
    if (!format) return Unexpected(std::move(format).error());
    return std::optional<PluginFormat>(*format);
}

// A record without fields: any object, or the empty array.
template <typename T>
ReadResult<T> read_meter(const Json& value, std::string_view struct_text) {
    T record;
    return RecordReader(struct_text).read_into(value, record);
}

}  // namespace

ReadResult<GainData> read_gain_data(const Json& value) {
    GainData d;
    return RecordReader("struct GainData", "struct GainData with 2 elements")
        .field("gainDb", d.gain_db, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<MuteData> read_mute_data(const Json& value) {
    MuteData d;
    return RecordReader("struct MuteData", "struct MuteData with 2 elements")
        .field("muted", d.muted, read_bool, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<ChannelBalanceData> read_channel_balance_data(const Json& value) {
    ChannelBalanceData d;
    return RecordReader("struct ChannelBalanceData", "struct ChannelBalanceData with 3 elements")
        .field("leftGainDb", d.left_gain_db, read_f32, Required)
        .field("rightGainDb", d.right_gain_db, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<SaturatorData> read_saturator_data(const Json& value) {
    SaturatorData d;
    return RecordReader("struct SaturatorData", "struct SaturatorData with 3 elements")
        .field("thresholdDb", d.threshold_db, read_f32, Required)
        .field("driveDb", d.drive_db, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<EqData> read_eq_data(const Json& value) {
    EqData d;
    return RecordReader("struct EqData", "struct EqData with 2 elements")
        .field("gainsDb", d.gains_db, read_band_gains, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<LevelMeterData> read_level_meter_data(const Json& value) {
    return read_meter<LevelMeterData>(value, "struct LevelMeterData");
}
ReadResult<LufsMeterData> read_lufs_meter_data(const Json& value) {
    return read_meter<LufsMeterData>(value, "struct LufsMeterData");
}
ReadResult<WaveformData> read_waveform_data(const Json& value) {
    return read_meter<WaveformData>(value, "struct WaveformData");
}
ReadResult<SpectrumData> read_spectrum_data(const Json& value) {
    return read_meter<SpectrumData>(value, "struct SpectrumData");
}

ReadResult<LimiterData> read_limiter_data(const Json& value) {
    LimiterData d;
    return RecordReader("struct LimiterData", "struct LimiterData with 4 elements")
        .field("ceilingDb", d.ceiling_db, read_f32, Required)
        .field("lookaheadMs", d.lookahead_ms, read_f32, Required)
        .field("releaseMs", d.release_ms, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<CompressorData> read_compressor_data(const Json& value) {
    CompressorData d;
    return RecordReader("struct CompressorData", "struct CompressorData with 7 elements")
        .field("thresholdDb", d.threshold_db, read_f32, Required)
        .field("ratio", d.ratio, read_f32, Required)
        .field("attackMs", d.attack_ms, read_f32, Required)
        .field("releaseMs", d.release_ms, read_f32, Required)
        .field("kneeDb", d.knee_db, read_f32, Required)
        .field("makeupDb", d.makeup_db, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<NoiseGateData> read_noise_gate_data(const Json& value) {
    NoiseGateData d;
    return RecordReader("struct NoiseGateData", "struct NoiseGateData with 6 elements")
        .field("thresholdDb", d.threshold_db, read_f32, Required)
        .field("rangeDb", d.range_db, read_f32, Required)
        .field("attackMs", d.attack_ms, read_f32, Required)
        .field("holdMs", d.hold_ms, read_f32, Required)
        .field("releaseMs", d.release_ms, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<DelayData> read_delay_data(const Json& value) {
    DelayData d;
    return RecordReader("struct DelayData", "struct DelayData with 4 elements")
        .field("timeMs", d.time_ms, read_f32, Required)
        .field("feedback", d.feedback, read_f32, Required)
        .field("mix", d.mix, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<ReverbData> read_reverb_data(const Json& value) {
    ReverbData d;
    return RecordReader("struct ReverbData", "struct ReverbData with 5 elements")
        .field("roomSize", d.room_size, read_f32, Required)
        .field("damping", d.damping, read_f32, Required)
        .field("width", d.width, read_f32, Required)
        .field("mix", d.mix, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<NoiseSuppressorData> read_noise_suppressor_data(const Json& value) {
    NoiseSuppressorData d;
    return RecordReader("struct NoiseSuppressorData", "struct NoiseSuppressorData with 6 elements")
        .field("attenuationLimitDb", d.attenuation_limit_db, read_f32, Required)
        .field("postFilterBeta", d.post_filter_beta, read_f32, Default)
        .field("minThreshDb", d.min_thresh_db, read_f32, Default)
        .field("maxErbThreshDb", d.max_erb_thresh_db, read_f32, Default)
        .field("maxDfThreshDb", d.max_df_thresh_db, read_f32, Default)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<DeclickData> read_declick_data(const Json& value) {
    DeclickData d;
    return RecordReader("struct DeclickData", "struct DeclickData with 3 elements")
        .field("sensitivity", d.sensitivity, read_f32, Required)
        .field("maxWidthMs", d.max_width_ms, read_f32, Default)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<DeEsserData> read_de_esser_data(const Json& value) {
    DeEsserData d;
    return RecordReader("struct DeEsserData", "struct DeEsserData with 4 elements")
        .field("frequency", d.frequency, read_f32, Required)
        .field("thresholdDb", d.threshold_db, read_f32, Required)
        .field("ratio", d.ratio, read_f32, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<PluginData> read_plugin_data(const Json& value) {
    PluginData d;
    return RecordReader("struct PluginData", "struct PluginData with 5 elements")
        .field("format", d.format, read_optional_plugin_format, Default)
        .field("path", d.path, json_read::read_text, Required)
        .field("pluginId", d.plugin_id, json_read::read_text, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .field("state", d.state, json_read::read_optional_text, Default)
        .read_into(value, d);
}

}  // namespace tessel
