// The data records of the ten source and sink node kinds (microphone .. netSender) and their readers.
// Used by graph validation; the command layer reads the WebRTC enums with the readers of value_enums.h.
#include "graph/source_sink_data.h"

#include "core/json_record_reader.h"

namespace tessel {
namespace {

using json_read::Presence;
using json_read::read_bool;
using json_read::read_f32;
using json_read::read_optional_text;
using json_read::read_u16;
using json_read::read_u32;
using json_read::ReadResult;
using json_read::RecordReader;
using Json = nlohmann::json;

using enum Presence;

}  // namespace

// Turns a node's JSON data into one of ten typed records. In every reader a default-constructed
// record supplies the starting values, a RecordReader is told which JSON key fills which member,
// with which value reader and presence rule, and read_into runs the whole list against the JSON.
// The field calls take the members of the local record as targets, so that record has to exist
// before the chain and outlive it. The result carries either the filled record or the reader's
// message.
ReadResult<MicrophoneData> read_microphone_data(const Json& value) {
    MicrophoneData d;
    return RecordReader("struct MicrophoneData", "struct MicrophoneData with 1 element")
        .field("deviceId", d.device_id, read_optional_text, NoneWhenAbsent)
        .read_into(value, d);
}

ReadResult<SpeakerData> read_speaker_data(const Json& value) {
    SpeakerData d;
    return RecordReader("struct SpeakerData", "struct SpeakerData with 1 element")
        .field("deviceId", d.device_id, read_optional_text, NoneWhenAbsent)
        .read_into(value, d);
}

// Both keys are optional, and an absent one leaves the initializer from the struct:
// excludeCurrentApp true and volume 1.0.
ReadResult<SystemAudioData> read_system_audio_data(const Json& value) {
    SystemAudioData d;
    return RecordReader("struct SystemAudioData")
        .field("excludeCurrentApp", d.exclude_current_app, read_bool, Default)
        .field("volume", d.volume, read_f32, Default)
        .read_into(value, d);
}

ReadResult<AppAudioData> read_app_audio_data(const Json& value) {
    AppAudioData d;
    return RecordReader("struct AppAudioData", "struct AppAudioData with 2 elements")
        .field("bundleId", d.bundle_id, read_optional_text, NoneWhenAbsent)
        .field("volume", d.volume, read_f32, Default)
        .read_into(value, d);
}

ReadResult<AudioFileData> read_audio_file_data(const Json& value) {
    AudioFileData d;
    // The second text states the number of elements, so it has to change together with the list of
    // field calls; here four fields and "4 elements".
    return RecordReader("struct AudioFileData", "struct AudioFileData with 4 elements")
        .field("filePath", d.file_path, read_optional_text, NoneWhenAbsent)
        .field("loopEnabled", d.loop_enabled, read_bool, Default)
        .field("volume", d.volume, read_f32, Default)
        .field("autoStart", d.auto_start, read_bool, Default)
        .read_into(value, d);
}

ReadResult<TtsData> read_tts_data(const Json& value) {
    TtsData d;
    return RecordReader("struct TtsData", "struct TtsData with 2 elements")
        .field("eventId", d.event_id, read_optional_text, NoneWhenAbsent)
        .field("language", d.language, read_optional_text, NoneWhenAbsent)
        .read_into(value, d);
}

ReadResult<WebRtcCollaboratorData> read_webrtc_collaborator_data(const Json& value) {
    WebRtcCollaboratorData d;
    // The two Opus settings must be in the JSON, so the struct's initial bitrate of 0 is only a
    // placeholder and no usable default. The other three fall back to 1 channel, Opus and the
    // collaborator profile.
    return RecordReader("struct WebRtcCollaboratorData", "struct WebRtcCollaboratorData with 5 elements")
        .field("opusBitrate", d.opus_bitrate, read_u32, Required)
        .field("opusApplication", d.opus_application, read_opus_application, Required)
        .field("channels", d.channels, read_u32, Default)
        .field("codec", d.codec, read_net_codec, Default)
        .field("profile", d.profile, read_webrtc_profile, Default)
        .read_into(value, d);
}

ReadResult<FileRecordingData> read_file_recording_data(const Json& value) {
    FileRecordingData d;
    return RecordReader("struct FileRecordingData", "struct FileRecordingData with 4 elements")
        .field("filePath", d.file_path, read_optional_text, NoneWhenAbsent)
        .field("format", d.format, read_recording_format, Default)
        .field("allowOverwrite", d.allow_overwrite, read_bool, Default)
        .field("channels", d.channels, read_u16, Default)
        .read_into(value, d);
}

// A receiver cannot be read without a port. The port's type limits it to 0 to 65535, and this
// reader adds no rule of its own against 0.
ReadResult<NetReceiverData> read_net_receiver_data(const Json& value) {
    NetReceiverData d;
    return RecordReader("struct NetReceiverData", "struct NetReceiverData with 2 elements")
        .field("port", d.port, read_u16, Required)
        .field("channels", d.channels, read_u32, Default)
        .read_into(value, d);
}

ReadResult<NetSenderData> read_net_sender_data(const Json& value) {
    NetSenderData d;
    return RecordReader("struct NetSenderData", "struct NetSenderData with 6 elements")
        .field("targetIp", d.target_ip, json_read::read_text, Required)
        .field("port", d.port, read_u16, Required)
        .field("channels", d.channels, read_u32, Default)
        .field("codec", d.codec, read_net_codec, Required)
        .field("opusBitrate", d.opus_bitrate, read_u32, Required)
        .field("opusApplication", d.opus_application, read_opus_application, Required)
        .read_into(value, d);
}

}  // namespace tessel
