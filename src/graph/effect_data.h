// The data records of the eighteen processing node kinds (effects, meters, plug-in) and their readers.
// Read by effect_from_node when a graph is validated; the values travel on in EffectSettings.
#pragma once

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_value_read.h"
#include "graph/plugin_format.h"

namespace tessel {

// Numbers are dB, ms, ratios or fractions exactly as the editor sent them; nothing is clamped here.
struct GainData {
    // 0 dB is unity gain. The parameter table marks this value for conversion to a linear gain in
    // the running effect, so -6 here becomes about 0.5 there.
    float gain_db = 0.0f;
    bool bypassed = false;
    // Member by member and exact, with no tolerance: -6.0 and -6.01 dB make two different records.
    bool operator==(const GainData&) const = default;
};
struct MuteData {
    // Independent of bypassed; the reader accepts every combination of the two.
    bool muted = false;
    bool bypassed = false;
    bool operator==(const MuteData&) const = default;
};
struct ChannelBalanceData {
    float left_gain_db = 0.0f;
    float right_gain_db = 0.0f;
    bool bypassed = false;
    bool operator==(const ChannelBalanceData&) const = default;
};
struct SaturatorData {
    // Converted with the floor form, so -inf dB becomes the smallest gain and not 0. drive_db uses
    // the plain conversion.
    float threshold_db = 0.0f;
    float drive_db = 0.0f;
    bool bypassed = false;
    bool operator==(const SaturatorData&) const = default;
};
struct EqData {
    // The braces set all ten bands to 0 dB. The size is fixed, and read_band_gains rejects an
    // array of another length.
    std::array<float, 10> gains_db{};  // lowest band first
    bool bypassed = false;
    bool operator==(const EqData&) const = default;
};
// Two values of a record without members are equal in every case. The meters are still separate
// types, because the settings variant tells them apart by type alone.
struct LevelMeterData {
    bool operator==(const LevelMeterData&) const = default;
};
struct LufsMeterData {
    bool operator==(const LufsMeterData&) const = default;
};
struct WaveformData {
    bool operator==(const WaveformData&) const = default;
};
struct SpectrumData {
    bool operator==(const SpectrumData&) const = default;
};
struct LimiterData {
    float ceiling_db = 0.0f;
    // The one number in the parameter tables marked as not live: a new value rebuilds the effect.
    float lookahead_ms = 0.0f;
    // May be 0 here; the running effect holds at least 0.1 ms.
    float release_ms = 0.0f;
    bool bypassed = false;
    bool operator==(const LimiterData&) const = default;
};
struct CompressorData {
    // Stays in dB in the running effect, unlike the limiter's ceiling, which becomes a linear
    // gain.
    float threshold_db = 0.0f;
    // The initial 0 lies below the table's minimum of 1. The key is required, so a record that was
    // read successfully holds the sent value instead.
    float ratio = 0.0f;
    float attack_ms = 0.0f;
    float release_ms = 0.0f;
    float knee_db = 0.0f;
    float makeup_db = 0.0f;
    bool bypassed = false;
    bool operator==(const CompressorData&) const = default;
};
struct NoiseGateData {
    float threshold_db = 0.0f;
    // The running effect holds at most 0 dB, so +6 is stored here as 6 and used as 0.
    float range_db = 0.0f;
    float attack_ms = 0.0f;
    float hold_ms = 0.0f;
    float release_ms = 0.0f;
    bool bypassed = false;
    bool operator==(const NoiseGateData&) const = default;
};
struct DelayData {
    float time_ms = 0.0f;
    // Held within 0 to 0.95 when running. Staying below 1 makes each repeat quieter than the one
    // before; a sent 1.2 is kept here but runs as 0.95.
    float feedback = 0.0f;
    float mix = 0.0f;
    bool bypassed = false;
    bool operator==(const DelayData&) const = default;
};
struct ReverbData {
    // This and the three numbers after it are fractions, held within 0 to 1 by the running effect.
    float room_size = 0.0f;
    float damping = 0.0f;
    float width = 0.0f;
    float mix = 0.0f;
    bool bypassed = false;
    bool operator==(const ReverbData&) const = default;
};
struct NoiseSuppressorData {
    float attenuation_limit_db = 0.0f;
    float post_filter_beta = 0.0f;
    // The three thresholds have Default presence in the table, so these initialisers are real
    // settings and not mere placeholders. Changing one changes what a node without that key means.
    float min_thresh_db = -10.0f;
    float max_erb_thresh_db = 30.0f;
    float max_df_thresh_db = 20.0f;
    bool bypassed = false;
    bool operator==(const NoiseSuppressorData&) const = default;
};
struct DeclickData {
    float sensitivity = 0.0f;
    // The key is not required. The initial 2 ms lies inside the running range of 0.3 to 5 ms.
    float max_width_ms = 2.0f;
    bool bypassed = false;
    bool operator==(const DeclickData&) const = default;
};
struct DeEsserData {
    // Runs within 2000 to 16000; the initial 0 is outside that range and is replaced because the
    // key is required.
    float frequency = 0.0f;  // Hz
    float threshold_db = 0.0f;
    float ratio = 0.0f;
    bool bypassed = false;
    bool operator==(const DeEsserData&) const = default;
};
struct PluginData {
    // Empty when the node's format is null, which is valid; an unknown format name is an error.
    std::optional<PluginFormat> format;
    std::string path;
    std::string plugin_id;  // "pluginId"
    bool bypassed = false;
    // The optional keeps a plug-in without saved state distinct from one whose state is an empty
    // string.
    std::optional<std::string> state;  // saved plug-in state, base64 text
    bool operator==(const PluginData&) const = default;
};

// One reader per record: the record, or the strict reader's message.
json_read::ReadResult<GainData> read_gain_data(const nlohmann::json& value);
json_read::ReadResult<MuteData> read_mute_data(const nlohmann::json& value);
json_read::ReadResult<ChannelBalanceData> read_channel_balance_data(const nlohmann::json& value);
json_read::ReadResult<SaturatorData> read_saturator_data(const nlohmann::json& value);
// Fails unless gainsDb holds exactly ten numbers, whereas read_effect_update accepts a shorter or
// longer array.
json_read::ReadResult<EqData> read_eq_data(const nlohmann::json& value);
json_read::ReadResult<LevelMeterData> read_level_meter_data(const nlohmann::json& value);
json_read::ReadResult<LufsMeterData> read_lufs_meter_data(const nlohmann::json& value);
json_read::ReadResult<WaveformData> read_waveform_data(const nlohmann::json& value);
json_read::ReadResult<SpectrumData> read_spectrum_data(const nlohmann::json& value);
json_read::ReadResult<LimiterData> read_limiter_data(const nlohmann::json& value);
json_read::ReadResult<CompressorData> read_compressor_data(const nlohmann::json& value);
json_read::ReadResult<NoiseGateData> read_noise_gate_data(const nlohmann::json& value);
json_read::ReadResult<DelayData> read_delay_data(const nlohmann::json& value);
json_read::ReadResult<ReverbData> read_reverb_data(const nlohmann::json& value);
json_read::ReadResult<NoiseSuppressorData> read_noise_suppressor_data(const nlohmann::json& value);
json_read::ReadResult<DeclickData> read_declick_data(const nlohmann::json& value);
json_read::ReadResult<DeEsserData> read_de_esser_data(const nlohmann::json& value);
// The result lacks the node id, so it is not yet the Plugin alternative of EffectSettings.
json_read::ReadResult<PluginData> read_plugin_data(const nlohmann::json& value);

}  // namespace tessel
