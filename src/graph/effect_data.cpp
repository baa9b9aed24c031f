// The data records of the eighteen processing node kinds (effects, meters, plug-in) and their readers.
// Read by effect_from_node when a graph is validated; the values travel on in EffectSettings.
#include "graph/effect_data.h"

#include "core/json_record_reader.h"
#include "graph/effect_params.h"

namespace tessel {
namespace {

using json_read::Presence;
using json_read::read_bool;
using json_read::read_f32;
using json_read::ReadResult;
using json_read::RecordReader;
using Json = nlohmann::json;

using enum Presence;

// The ten band gains of the equaliser: an array of exactly ten numbers.
ReadResult<std::array<float, 10>> read_band_gains(const Json& value) {
    // One text serves two failures, a value that is not an array and an array that is too short.
    constexpr std::string_view expected = "an array of length 10";
    if (!value.is_array()) return Unexpected(json_read::invalid_type_of(value, expected));
    std::array<float, 10> gains{};
    // Elements are converted before the length is judged, so a bad element among the first ten is
    // reported ahead of a wrong length. Twelve entries with a string at index 3 give the element's
    // error; twelve valid numbers give the length error.
    for (std::size_t i = 0; i < value.size() && i < gains.size(); ++i) {
        auto gain = read_f32(value[i]);
        if (!gain) return Unexpected(std::move(gain).error());
        gains[i] = *gain;
    }
    // An empty array skips the loop and ends here with length 0.
    if (value.size() < gains.size()) return Unexpected(json_read::invalid_length(value.size(), expected));
    // Entries from the eleventh on are never converted, so their types do not affect the message.
    if (value.size() > gains.size()) {
        return Unexpected(json_read::invalid_length(value.size(), "fewer elements in array"));
    }
    return gains;
}

// null means no format; otherwise one of the three names.
ReadResult<std::optional<PluginFormat>> read_optional_plugin_format(const Json& value) {
    // An empty optional is a success here, so null does not stop the record from being read.
    if (value.is_null()) return std::optional<PluginFormat>();
    auto format = read_plugin_format(value);
    if (!format) return Unexpected(std::move(format).error());
    return std::optional<PluginFormat>(*format);
}

// A record without fields: any object, or the empty array.
template <typename T>
ReadResult<T> read_meter(const Json& value, std::string_view struct_text) {
    // No field is registered, so a successful read returns the record just as it was constructed.
    T record;
    return RecordReader(struct_text).read_into(value, record);
}

// The record's number parameters from its table, then `bypassed`: the fields of most effect records.
template <typename Record>
ReadResult<Record> read_numbers_and_bypass(const Json& value, std::string_view struct_text, std::string_view array_text) {
    // The member initialisers are in place before the reader runs, for example -10 in
    // min_thresh_db. They matter for the keys whose presence is Default.
    Record d;
    RecordReader reader(struct_text, array_text);
    // Only key, member and presence are taken from the table. Its conversion and range are left to
    // the running effect, so a ratio of 0.5 is read as 0.5 although the table's minimum is 1. The
    // member pointer lets one loop fill any record type.
    for (const auto& param : EffectParams<Record>::numbers) reader.field(param.key, d.*param.member, read_f32, param.presence);
    // Added after the loop, so bypassed is the last field, as it is in the records' declarations.
    return reader.field("bypassed", d.bypassed, read_bool, Default).read_into(value, d);
}

}  // namespace

ReadResult<GainData> read_gain_data(const Json& value) {
    // The element count in the text is the table's size plus one for bypassed, here 1 + 1. It is
    // written by hand, so a parameter added to a table needs its text changed too.
    return read_numbers_and_bypass<GainData>(value, "struct GainData", "struct GainData with 2 elements");
}

ReadResult<MuteData> read_mute_data(const Json& value) {
    // The generic helper would find an empty number table for this record and read bypassed alone,
    // so both booleans are registered here.
    MuteData d;
    return RecordReader("struct MuteData", "struct MuteData with 2 elements")
        .field("muted", d.muted, read_bool, Required)
        .field("bypassed", d.bypassed, read_bool, Default)
        .read_into(value, d);
}

ReadResult<ChannelBalanceData> read_channel_balance_data(const Json& value) {
    return read_numbers_and_bypass<ChannelBalanceData>(value, "struct ChannelBalanceData",
                                                       "struct ChannelBalanceData with 3 elements");
}

ReadResult<SaturatorData> read_saturator_data(const Json& value) {
    return read_numbers_and_bypass<SaturatorData>(value, "struct SaturatorData", "struct SaturatorData with 3 elements");
}

ReadResult<EqData> read_eq_data(const Json& value) {
    // The bands form an array, which a NumberParam cannot point to because its member is a single
    // float. The field is therefore registered by hand with its own reader.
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
    return read_numbers_and_bypass<LimiterData>(value, "struct LimiterData", "struct LimiterData with 4 elements");
}

ReadResult<CompressorData> read_compressor_data(const Json& value) {
    // Six numbers from the table and bypassed make the 7 elements.
    return read_numbers_and_bypass<CompressorData>(value, "struct CompressorData", "struct CompressorData with 7 elements");
}

ReadResult<NoiseGateData> read_noise_gate_data(const Json& value) {
    return read_numbers_and_bypass<NoiseGateData>(value, "struct NoiseGateData", "struct NoiseGateData with 6 elements");
}

ReadResult<DelayData> read_delay_data(const Json& value) {
    return read_numbers_and_bypass<DelayData>(value, "struct DelayData", "struct DelayData with 4 elements");
}

ReadResult<ReverbData> read_reverb_data(const Json& value) {
    return read_numbers_and_bypass<ReverbData>(value, "struct ReverbData", "struct ReverbData with 5 elements");
}

ReadResult<NoiseSuppressorData> read_noise_suppressor_data(const Json& value) {
    // Five numbers and bypassed make 6. Among the numbers only attenuationLimitDb is required; the
    // other four have Default presence.
    return read_numbers_and_bypass<NoiseSuppressorData>(value, "struct NoiseSuppressorData",
                                                        "struct NoiseSuppressorData with 6 elements");
}

ReadResult<DeclickData> read_declick_data(const Json& value) {
    // sensitivity is required, while maxWidthMs has Default presence and starts at 2 ms.
    return read_numbers_and_bypass<DeclickData>(value, "struct DeclickData", "struct DeclickData with 3 elements");
}

ReadResult<DeEsserData> read_de_esser_data(const Json& value) {
    return read_numbers_and_bypass<DeEsserData>(value, "struct DeEsserData", "struct DeEsserData with 4 elements");
}

ReadResult<PluginData> read_plugin_data(const Json& value) {
    // The fields are text, optionals and a boolean, so none can come from a number table. Only
    // path and pluginId are required. This record has no node id; effect_from_node adds it when it
    // builds the settings.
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
