// The validated, pruned pipeline graph from which the engine builds or re-wires a running pipeline:
// inputs with their sources, outputs with their sinks, effect nodes and edges between role ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/effect_settings.h"
#include "graph/recording_format.h"
#include "graph/socket_address.h"
#include "graph/value_enums.h"

namespace tessel {

// The receive role of a webRtcCollaborator node is its node id followed by this suffix.
inline constexpr std::string_view WEBRTC_RECEIVE_SUFFIX = "#recv";

// What an input captures or plays.
struct InputSource {
    struct Microphone {
        std::string device_id;
        bool operator==(const Microphone&) const = default;
    };
    struct SystemAudio {
        bool exclude_current_app = true;
        bool operator==(const SystemAudio&) const = default;
    };
    struct AppAudio {
        std::string bundle_id;
        bool operator==(const AppAudio&) const = default;
    };
    struct AudioFile {
        std::string path;
        bool operator==(const AudioFile&) const = default;
    };
    struct Tts {
        std::string event_id;  // trimmed
        std::string language;  // normalised language tag
        bool operator==(const Tts&) const = default;
    };
    struct NetReceiver {
        std::uint16_t port = 0;
        std::uint32_t channels = 1;  // stream indexes 0 to channels - 1 are heard
        bool operator==(const NetReceiver&) const = default;
    };
    struct WebRtc {
        std::string node_id;  // the node id, without "#recv"
        std::uint32_t opus_bitrate = 0;
        OpusApplication opus_application = OpusApplication::Audio;
        bool operator==(const WebRtc&) const = default;
    };

    using Variant = std::variant<Microphone, SystemAudio, AppAudio, AudioFile, Tts, NetReceiver, WebRtc>;
    Variant value;
    bool operator==(const InputSource&) const = default;
};

struct RuntimeInput {
    std::string id;  // role id
    InputSource source;
    float volume = 1.0f;     // linear
    bool auto_start = true;  // audio files only; true for every other source
    bool operator==(const RuntimeInput&) const = default;
};

// Where an output's audio goes.
struct OutputSink {
    struct Speaker {
        std::string device_id;
        bool operator==(const Speaker&) const = default;
    };
    struct FileRecording {
        std::string path;
        RecordingFormat format;
        std::uint16_t channels = 2;
        // "allowOverwrite": whether the recorder may replace a file at `path`; without it the file is created
        // exclusively. Not part of the sink's identity: flipping it must not reopen (and so truncate) a take.
        bool allow_overwrite = false;
        bool operator==(const FileRecording& o) const {
            return path == o.path && format == o.format && channels == o.channels;
        }
    };
    struct NetSender {
        std::string node_id;
        SocketAddress target;
        std::uint32_t channels = 1;  // 1..255
        std::uint32_t opus_bitrate = 0;
        NetCodec codec = NetCodec::Opus;
        OpusApplication opus_application = OpusApplication::Audio;
        bool operator==(const NetSender&) const = default;
    };
    struct WebRtc {
        std::string node_id;
        std::uint32_t channels = 1;  // 1..255; 1 for a dashboard-input room
        std::uint32_t opus_bitrate = 0;
        bool dashboard_input = false;
        NetCodec codec = NetCodec::Opus;  // pcm-i16 for a dashboard-input room
        OpusApplication opus_application = OpusApplication::Audio;
        bool operator==(const WebRtc&) const = default;
    };

    using Variant = std::variant<Speaker, FileRecording, NetSender, WebRtc>;
    Variant value;
    bool operator==(const OutputSink&) const = default;
};

struct RuntimeOutput {
    std::string id;  // node id
    OutputSink sink;
    bool operator==(const RuntimeOutput&) const = default;
};

struct RuntimeEffectNode {
    std::string id;
    EffectSettings settings;
    bool operator==(const RuntimeEffectNode&) const = default;
};

struct RuntimeEdge {
    std::string source;  // role id; a webRtcCollaborator source reads "<node id>#recv"
    std::string target;
    std::optional<std::string> source_handle;
    std::optional<std::string> target_handle;
    bool sidechain = false;  // target_handle is "sidechain"
    bool operator==(const RuntimeEdge&) const = default;
};

struct RuntimeGraph {
    std::vector<RuntimeInput> inputs;       // every input role that passed its checks, in role order
    std::vector<RuntimeOutput> outputs;     // every live output role, in role order
    std::vector<RuntimeEffectNode> nodes;   // every live processing role, in role order
    std::vector<RuntimeEdge> edges;         // edges between kept roles, in edge order
    bool operator==(const RuntimeGraph&) const = default;
};

}  // namespace tessel
