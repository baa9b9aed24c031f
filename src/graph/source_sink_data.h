// The data records of the ten source and sink node kinds (microphone .. netSender) and their readers.
// Used by graph validation; the command layer reads the WebRTC enums with the readers of value_enums.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_value_read.h"
#include "graph/recording_format.h"
#include "graph/value_enums.h"

namespace tessel {

struct MicrophoneData {
    std::optional<std::string> device_id;  // "deviceId"
    bool operator==(const MicrophoneData&) const = default;
};

struct SpeakerData {
    std::optional<std::string> device_id;  // "deviceId"
    bool operator==(const SpeakerData&) const = default;
};

struct SystemAudioData {
    bool exclude_current_app = true;  // "excludeCurrentApp"
    float volume = 1.0f;              // "volume", linear
    bool operator==(const SystemAudioData&) const = default;
};

struct AppAudioData {
    std::optional<std::string> bundle_id;  // "bundleId"
    float volume = 1.0f;
    bool operator==(const AppAudioData&) const = default;
};

struct AudioFileData {
    std::optional<std::string> file_path;  // "filePath"
    bool loop_enabled = false;              // "loopEnabled"
    float volume = 1.0f;
    bool auto_start = true;  // "autoStart"
    bool operator==(const AudioFileData&) const = default;
};

struct TtsData {
    std::optional<std::string> event_id;  // "eventId"
    std::optional<std::string> language;  // "language"
    bool operator==(const TtsData&) const = default;
};

struct WebRtcCollaboratorData {
    std::uint32_t opus_bitrate = 0;  // "opusBitrate", required
    OpusApplication opus_application = OpusApplication::Audio;  // "opusApplication", required
    std::uint32_t channels = 1;
    NetCodec codec = NetCodec::Opus;
    WebRtcProfile profile = WebRtcProfile::Collaborator;
    bool operator==(const WebRtcCollaboratorData&) const = default;
};

struct FileRecordingData {
    std::optional<std::string> file_path;  // "filePath"
    RecordingFormat format;                 // "format", WAV f32 when absent
    bool allow_overwrite = false;           // "allowOverwrite"
    std::uint16_t channels = 2;
    bool operator==(const FileRecordingData&) const = default;
};

struct NetReceiverData {
    std::uint16_t port = 0;  // required
    std::uint32_t channels = 1;
    bool operator==(const NetReceiverData&) const = default;
};

struct NetSenderData {
    std::string target_ip;   // "targetIp", required
    std::uint16_t port = 0;  // required
    std::uint32_t channels = 1;
    NetCodec codec = NetCodec::Opus;                            // required
    std::uint32_t opus_bitrate = 0;                             // "opusBitrate", required
    OpusApplication opus_application = OpusApplication::Audio;  // "opusApplication", required
    bool operator==(const NetSenderData&) const = default;
};

// One reader per record: the record, or the strict reader's message.
json_read::ReadResult<MicrophoneData> read_microphone_data(const nlohmann::json& value);
json_read::ReadResult<SpeakerData> read_speaker_data(const nlohmann::json& value);
json_read::ReadResult<SystemAudioData> read_system_audio_data(const nlohmann::json& value);
json_read::ReadResult<AppAudioData> read_app_audio_data(const nlohmann::json& value);
json_read::ReadResult<AudioFileData> read_audio_file_data(const nlohmann::json& value);
json_read::ReadResult<TtsData> read_tts_data(const nlohmann::json& value);
json_read::ReadResult<WebRtcCollaboratorData> read_webrtc_collaborator_data(const nlohmann::json& value);
json_read::ReadResult<FileRecordingData> read_file_recording_data(const nlohmann::json& value);
json_read::ReadResult<NetReceiverData> read_net_receiver_data(const nlohmann::json& value);
json_read::ReadResult<NetSenderData> read_net_sender_data(const nlohmann::json& value);

}  // namespace tessel
