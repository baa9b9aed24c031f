// The event table itself. See event_catalogue.h.
#include "commands/event_catalogue.h"

#include <array>

namespace tessel::commands {

namespace {

using K = std::string_view;
constexpr auto O = EventPayload::Object;
constexpr auto T = EventPayload::Text;

constexpr std::array<K, 0> NONE{};
constexpr std::array<K, 1> KIND{"kind"};
constexpr std::array<K, 1> NODE{"nodeId"};
constexpr std::array<K, 3> METER{"nodeId", "peaks", "rms"};
constexpr std::array<K, 13> LUFS{"nodeId",  "momentary",  "shortterm", "integrated", "tpL",         "tpR",  "lra",
                                 "rms",     "noiseFloor", "samplePeak", "dcOffset",  "correlation", "clips"};
constexpr std::array<K, 2> GR{"nodeId", "grLin"};
constexpr std::array<K, 4> SCOPE{"nodeId", "channels", "data", "sampleRate"};
constexpr std::array<K, 4> DEVICE_VOLUME{"kind", "name", "scalar", "db"};
constexpr std::array<K, 7> FILE_PROGRESS{"nodeId", "frames", "totalFrames", "sampleRate", "channels", "stopped", "paused"};
constexpr std::array<K, 3> RECORDER_PROGRESS{"nodeId", "frames", "sampleRate"};
constexpr std::array<K, 9> TTS_STATUS{"eventId",
                                      "language",
                                      "state",
                                      "provider",
                                      "message",
                                      "firstMediaToSourceDspMs",
                                      "latestOutputJitterDepthMs",
                                      "latestOutputJitterTargetMs",
                                      "aggregateOutputUnderruns"};
constexpr std::array<K, 2> PEER{"nodeId", "peerId"};
constexpr std::array<K, 4> PEER_META{"nodeId", "peerId", "name", "channels"};
constexpr std::array<K, 2> NODE_ERROR{"nodeId", "error"};
constexpr std::array<K, 2> AUTH_STATUS{"phase", "teams"};
constexpr std::array<K, 5> CRASH{"message", "backtrace", "thread", "version", "ts"};

constexpr std::array<EventSpec, EVENT_COUNT> EVENTS{{
    {"audio://state", O, KIND},
    {"audio://speaker_error", O, NODE},
    {"audio://meter", O, METER},
    {"audio://lufs", O, LUFS},
    {"audio://gr", O, GR},
    {"audio://scope", O, SCOPE},
    {"audio://device_volume", O, DEVICE_VOLUME},
    {"audio://audio_file_progress", O, FILE_PROGRESS},
    {"audio://recorder_progress", O, RECORDER_PROGRESS},
    {"audio://tts_status", O, TTS_STATUS},
    {"audio://webrtc_connected", O, PEER},
    {"audio://webrtc_disconnected", O, PEER},
    {"audio://webrtc_meta", O, PEER_META},
    {"audio://webrtc_error", O, NODE_ERROR},
    {"auth://status_changed", O, AUTH_STATUS},
    {"auth://login_error", T, NONE},
    {"plugin://editor-closed", T, NONE},
    {"error://panic", O, CRASH},
}};

}  // namespace

std::span<const EventSpec> event_catalogue() { return EVENTS; }

const EventSpec* find_event(std::string_view name) {
    for (const auto& spec : EVENTS)
        if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace tessel::commands
