// Checks the source, sink, effect, meter and plug-in node records: defaults, array positions, messages.
// A record's message reaches the user inside "invalid {name} data: ..." when a graph is validated.
#include <gtest/gtest.h>

#include <functional>

#include "graph/effect_data.h"
#include "graph/source_sink_data.h"

namespace tessel {
namespace {

using Json = nlohmann::json;
using Reader = std::function<std::string(const Json&)>;

// Runs a record reader and gives its message, or "<ok>".
template <typename T>
Reader reader(json_read::ReadResult<T> (*read)(const Json&)) {
    // Hides the record type T, so that readers of different records can share one table column.
    // The lambda captures the function pointer by value and so stays usable after reader()
    // returns.
    return [read](const Json& value) {
        auto result = read(value);
        return result ? std::string("<ok>") : result.error();
    };
}

// `record` serves to label a failure, and `message` is the complete expected text, or "<ok>". The
// rows hold bare pointers, so the texts need storage that outlives the table, which string
// literals have.
struct RecordCase {
    const char* record;
    Reader read;
    const char* json;
    const char* message;
};

// Objects and arrays follow different rules about absent members. `{}` is a valid microphone
// record but `[]` is not: the array must give the device position, even if just as null. The
// system audio record accepts an empty array, because its members have defaults in that form as
// well.
TEST(NodeRecordsTest, SourceAndSinkMessages) {
    const auto mic = reader(read_microphone_data);
    const auto system = reader(read_system_audio_data);
    const auto file_rec = reader(read_file_recording_data);
    // Integer fields separate range from type. 70000 and -1 are invalid values for a u16, which
    // holds 0 to 65535, while 5004.5 and even 2.0 are invalid types, since a JSON number written
    // with a fraction is parsed as floating point.
    const auto receiver = reader(read_net_receiver_data);
    // The Opus settings are required whatever the codec: a `pcm-f32` record without `opusBitrate`
    // is still refused.
    const auto sender = reader(read_net_sender_data);
    // An enum may be written as a name, or as a map with that name as its single key and null as
    // the value. `{}` has no key to choose a variant and `{"dashboard-input": 1}` carries a
    // payload, so each fails with its own message.
    const auto webrtc = reader(read_webrtc_collaborator_data);
    const auto tts = reader(read_tts_data);
    const RecordCase cases[] = {
        {"mic", mic, "{}", "<ok>"},
        {"mic", mic, R"({"deviceid": 5})", "<ok>"},
        {"mic", mic, "[]", "invalid length 0, expected struct MicrophoneData with 1 element"},
        {"mic", mic, "[null]", "<ok>"},
        {"mic", mic, "[null, 1]", "invalid length 2, expected fewer elements in array"},
        {"mic", mic, R"({"deviceId": 5})", "invalid type: integer `5`, expected a string"},
        {"mic", mic, "null", "invalid type: null, expected struct MicrophoneData"},
        {"speaker", reader(read_speaker_data), "null", "invalid type: null, expected struct SpeakerData"},
        {"system", system, "null", "invalid type: null, expected struct SystemAudioData"},
        {"system", system, "[]", "<ok>"},
        {"system", system, R"({"volume": true})", "invalid type: boolean `true`, expected f32"},
        {"system", system, R"({"volume": 1e39})",
         "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
        {"file", reader(read_audio_file_data), R"({"volume": -1e39})",
         "invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected f32"},
        {"app", reader(read_app_audio_data), "[]", "invalid length 0, expected struct AppAudioData with 2 elements"},
        {"file", reader(read_audio_file_data), "[]", "invalid length 0, expected struct AudioFileData with 4 elements"},
        {"file", reader(read_audio_file_data), R"({"loopEnabled": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {"tts", tts, R"(["e"])", "invalid length 1, expected struct TtsData with 2 elements"},
        {"recording", file_rec, "{}", "<ok>"},
        {"recording", file_rec, R"({"channels": 65536})", "invalid value: integer `65536`, expected u16"},
        {"recording", file_rec, R"({"format": null})", "invalid type: null, expected internally tagged enum RecordingFormat"},
        {"recording", file_rec, "[]", "invalid length 0, expected struct FileRecordingData with 4 elements"},
        {"receiver", receiver, R"({"channels": 2})", "missing field `port`"},
        {"receiver", receiver, R"({"port": 70000})", "invalid value: integer `70000`, expected u16"},
        {"receiver", receiver, R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
        {"receiver", receiver, R"({"port": 5004.5})", "invalid type: floating point `5004.5`, expected u16"},
        {"receiver", receiver, R"({"port": 5004, "channels": 2.0})", "invalid type: floating point `2.0`, expected u32"},
        {"sender", sender,
         R"({"targetIp": "10.0.0.1", "port": 5004, "codec": "pcm-f32", "opusApplication": "audio"})",
         "missing field `opusBitrate`"},
        {"sender", sender, R"({"codec": "opus", "opusBitrate": 1, "opusApplication": "audio"})", "missing field `targetIp`"},
        {"sender", sender, R"({"targetIp": null, "port": 1})", "invalid type: null, expected a string"},
        {"sender", sender, R"({"port": true, "channels": false})", "invalid type: boolean `false`, expected u32"},
        {"sender", sender, R"(["10.0.0.1", 5004])", "invalid length 3, expected struct NetSenderData with 6 elements"},
        {"sender", sender, R"({"codec": "pcm-f24"})", "unknown variant `pcm-f24`, expected one of `pcm-f32`, `pcm-i16`, `opus`"},
        {"webrtc", webrtc, R"({"opusBitrate": 96000})", "missing field `opusApplication`"},
        {"webrtc", webrtc, R"({"opusBitrate": 1, "opusApplication": "Voip"})",
         "unknown variant `Voip`, expected one of `audio`, `voip`, `low-delay`"},
        {"webrtc", webrtc, R"({"opusBitrate": 1, "opusApplication": "voip", "profile": {"dashboard-input": 1}})",
         "invalid type: integer `1`, expected unit"},
        {"webrtc", webrtc, R"({"opusBitrate": 1, "opusApplication": "voip", "profile": "host"})",
         "unknown variant `host`, expected `collaborator` or `dashboard-input`"},
        {"webrtc", webrtc, R"({"opusBitrate": 1, "opusApplication": 2})", "invalid type: integer `2`, expected string or map"},
        {"webrtc", webrtc, R"({"opusBitrate": 1, "opusApplication": {}})", "invalid value: map, expected map with a single key"},
        {"webrtc", webrtc, "[1]", "invalid length 1, expected struct WebRtcCollaboratorData with 5 elements"},
    };
    for (const auto& c : cases) {
        // The label is needed beside the JSON, because inputs such as `[]` and `null` recur for
        // several records.
        SCOPED_TRACE(std::string(c.record) + " " + c.json);
        EXPECT_EQ(c.read(Json::parse(c.json)), c.message);
    }
}

TEST(NodeRecordsTest, SourceAndSinkValues) {
    // An empty device id stays a present, empty string, while null in the next check gives no
    // value. The record keeps the two distinct.
    EXPECT_EQ(*read_microphone_data(Json::parse(R"({"deviceId": ""})")), MicrophoneData{std::string("")});
    EXPECT_EQ(*read_microphone_data(Json::parse(R"({"deviceId": null})")), MicrophoneData{});
    EXPECT_EQ(*read_system_audio_data(Json::parse("{}")), (SystemAudioData{true, 1.0f}));
    // An integer is accepted for a float field: 1 becomes 1.0f, which here equals the default.
    EXPECT_EQ(*read_system_audio_data(Json::parse(R"({"volume": 1})")), (SystemAudioData{true, 1.0f}));
    EXPECT_EQ(*read_audio_file_data(Json::parse(R"({"filePath": "/a.wav"})")),
              (AudioFileData{std::string("/a.wav"), false, 1.0f, true}));
    // An empty object takes the default RecordingFormat, which the recording format tests pin to
    // Wav with F32, and 2 channels. The network receiver in the next check defaults to 1 channel
    // instead.
    EXPECT_EQ(*read_file_recording_data(Json::parse("{}")), (FileRecordingData{std::nullopt, {}, false, 2}));
    EXPECT_EQ(*read_net_receiver_data(Json::parse(R"({"port": 5004})")), (NetReceiverData{5004, 1}));
    // `name` and `collaboratorCodec` are not members of the record, so their values are ignored
    // whatever their type. Channels, codec and profile are absent and become 1, Opus and
    // Collaborator.
    EXPECT_EQ(*read_webrtc_collaborator_data(Json::parse(R"({"opusBitrate": 96000, "opusApplication": "voip",
                                                             "name": 3, "collaboratorCodec": [1]})")),
              (WebRtcCollaboratorData{96000, OpusApplication::Voip, 1, NetCodec::Opus, WebRtcProfile::Collaborator}));
    // The map form of an enum gives the same value as the plain name, and a codec that is present
    // replaces the Opus default.
    EXPECT_EQ(*read_webrtc_collaborator_data(Json::parse(R"({"opusBitrate": 1, "opusApplication": {"low-delay": null},
                                                             "profile": {"dashboard-input": null}, "codec": "pcm-i16"})")),
              (WebRtcCollaboratorData{1, OpusApplication::LowDelay, 1, NetCodec::PcmI16, WebRtcProfile::DashboardInput}));
    // Fixes the array positions: target address, port, channels, codec, bitrate, application.
    // Reordering the record's members would break documents written in this form.
    EXPECT_EQ(*read_net_sender_data(Json::parse(R"(["::1", 9, 2, "pcm-f32", 64000, "audio"])")),
              (NetSenderData{"::1", 9, 2, NetCodec::PcmF32, 64000, OpusApplication::Audio}));
}

TEST(NodeRecordsTest, EffectMessages) {
    // When both members are wrong, `bypassed` is reported before `gainDb` because its key sorts
    // first. A misspelled key such as `GainDb` is ignored as unknown, so the fault shows up as the
    // real key being missing.
    const auto gain = reader(read_gain_data);
    // The band gains need exactly ten numbers. Nine are reported as a wrong length against 10,
    // while eleven are reported as surplus elements, so the two faults give different messages.
    const auto eq = reader(read_eq_data);
    // An empty array reports length 1, not 0: the format at position 0 may be left out, and the
    // path at position 1 is the first element that may not. With `["clap", "x"]` the plug-in id at
    // position 2 is the one lacking.
    const auto plugin = reader(read_plugin_data);
    // The meter record reads no members, so an object passes whatever keys it has, `{"smoothing":
    // 3}` included. An array must be empty, and null is still refused.
    const auto meter = reader(read_level_meter_data);
    const RecordCase cases[] = {
        {"gain", gain, "{}", "missing field `gainDb`"},
        {"gain", gain, R"({"GainDb": 1})", "missing field `gainDb`"},
        {"gain", gain, R"({"gainDb": true})", "invalid type: boolean `true`, expected f32"},
        {"gain", gain, R"({"gainDb": null})", "invalid type: null, expected f32"},
        {"gain", gain, R"({"gainDb": "x", "bypassed": 1})", "invalid type: integer `1`, expected a boolean"},
        {"gain", gain, "[-3]", "<ok>"},
        {"gain", gain, "[]", "invalid length 0, expected struct GainData with 2 elements"},
        {"gain", gain, "[1, true, 0]", "invalid length 3, expected fewer elements in array"},
        {"compressor", reader(read_compressor_data), R"({"thresholdDb": -20, "ratio": 4})", "missing field `attackMs`"},
        {"eq", eq, R"({"gainsDb": [0,0,0,0,0,0,0,0,0]})", "invalid length 9, expected an array of length 10"},
        {"eq", eq, R"({"gainsDb": [0,0,0,0,0,0,0,0,0,0,0]})", "invalid length 11, expected fewer elements in array"},
        {"eq", eq, R"({"gainsDb": {}})", "invalid type: map, expected an array of length 10"},
        {"eq", eq, R"({"gainsDb": [0,"x",0,0,0,0,0,0,0,0]})", R"(invalid type: string "x", expected f32)"},
        {"meter", meter, "{}", "<ok>"},
        {"meter", meter, R"({"smoothing": 3})", "<ok>"},
        {"meter", meter, "[]", "<ok>"},
        {"meter", meter, "[1]", "invalid length 1, expected fewer elements in array"},
        {"meter", meter, "null", "invalid type: null, expected struct LevelMeterData"},
        {"spectrum", reader(read_spectrum_data), "3", "invalid type: integer `3`, expected struct SpectrumData"},
        {"plugin", plugin, R"({"path": "x", "pluginId": "y", "format": "AU"})",
         "unknown variant `AU`, expected one of `clap`, `au`, `vst3`"},
        {"plugin", plugin, R"({"path": "x", "pluginId": "y", "format": {"vst3": 1}})", "invalid type: integer `1`, expected unit"},
        {"plugin", plugin, R"({"path": "x", "pluginId": "y", "format": {}})", "invalid value: map, expected map with a single key"},
        {"plugin", plugin, R"({"path": "x", "pluginId": "y", "format": 3})", "invalid type: integer `3`, expected string or map"},
        {"plugin", plugin, R"({"path": "x", "pluginId": "y", "state": 3})", "invalid type: integer `3`, expected a string"},
        {"plugin", plugin, "[]", "invalid length 1, expected struct PluginData with 5 elements"},
        {"plugin", plugin, R"(["clap", "x"])", "invalid length 2, expected struct PluginData with 5 elements"},
        {"plugin", plugin, R"({"pluginId": "y"})", "missing field `path`"},
        {"reverb", reader(read_reverb_data), R"([0.5, 0.5, 1, 0.3, false, 1])", "invalid length 6, expected fewer elements in array"},
        {"limiter", reader(read_limiter_data), R"([0, 5])", "invalid length 2, expected struct LimiterData with 4 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " " + c.json);
        EXPECT_EQ(c.read(Json::parse(c.json)), c.message);
    }
}

TEST(NodeRecordsTest, EffectValues) {
    EXPECT_EQ(*read_gain_data(Json::parse(R"({"gainDb": 6})")), (GainData{6.0f, false}));
    EXPECT_EQ(*read_gain_data(Json::parse(R"({"gainDb": -3.5, "bypassed": true})")), (GainData{-3.5f, true}));
    EXPECT_EQ(*read_gain_data(Json::parse("[-3]")), (GainData{-3.0f, false}));
    // One member is given and the other five come from defaults, so this line pins those default
    // values and their order in the record.
    EXPECT_EQ(*read_noise_suppressor_data(Json::parse(R"({"attenuationLimitDb": 100})")),
              (NoiseSuppressorData{100.0f, 0.0f, -10.0f, 30.0f, 20.0f, false}));
    EXPECT_EQ(*read_declick_data(Json::parse(R"({"sensitivity": 0.5})")), (DeclickData{0.5f, 2.0f, false}));
    EXPECT_EQ(read_eq_data(Json::parse(R"({"gainsDb": [1,2,3,4,5,6,7,8,9,10.5]})"))->gains_db,
              (std::array<float, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10.5f}));
    // `name` and `showParams` are unknown keys and are skipped, even though `name` holds a number.
    // An absent format stays empty; the reader does not infer one from the path.
    EXPECT_EQ(*read_plugin_data(Json::parse(R"({"path": "x", "pluginId": "y", "name": 1, "showParams": true})")),
              (PluginData{std::nullopt, "x", "y", false, std::nullopt}));
    EXPECT_EQ(read_plugin_data(Json::parse(R"({"path": "x", "pluginId": "y", "format": {"vst3": null}})"))->format,
              PluginFormat::Vst3);
    // The two trailing elements have defaults and may be left out, so three elements are the
    // shortest array accepted when the format is given.
    EXPECT_EQ(*read_plugin_data(Json::parse(R"(["clap", "/p.clap", "id"])")),
              (PluginData{PluginFormat::Clap, "/p.clap", "id", false, std::nullopt}));
    // Null holds the format's position without choosing a format, which lets the later elements
    // keep their places. The last string is stored exactly as written.
    EXPECT_EQ(*read_plugin_data(Json::parse(R"([null, "p", "i", true, "c3RhdGU="])")),
              (PluginData{std::nullopt, "p", "i", true, std::string("c3RhdGU=")}));
    // Values outside the editor's ranges are read unchanged; a number no float holds is refused.
    auto compressor = read_compressor_data(Json::parse(
        R"({"thresholdDb": -20, "ratio": 0.5, "attackMs": -1, "releaseMs": 3e38, "kneeDb": 0, "makeupDb": 500})"));
    // Stops the test if the read failed, since the checks below dereference the result.
    ASSERT_TRUE(compressor);
    EXPECT_EQ(compressor->ratio, 0.5f);
    EXPECT_EQ(compressor->attack_ms, -1.0f);
    // 3e38 still fits, as the largest float is about 3.4e38; 1e39 in the next check does not and
    // is refused rather than turned into infinity.
    EXPECT_EQ(compressor->release_ms, 3e38f);
    EXPECT_EQ(compressor->makeup_db, 500.0f);
    EXPECT_EQ(read_gain_data(Json::parse(R"({"gainDb": 1e39})")).error(),
              "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32");
    // This array is also too short, with two elements of ten, but the elements are read in order
    // and the bad number at position 1 is met before the end of the list.
    EXPECT_EQ(read_eq_data(Json::parse(R"({"gainsDb": [0, 1e39]})")).error(),
              "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32");
}

}  // namespace
}  // namespace tessel
