// The event table itself. See event_catalogue.h.
#include "commands/event_catalogue.h"

#include <array>

namespace tessel::commands {

namespace {

using PayloadKey = std::string_view;
// A constant table links each event name to its payload form and to a list of keys. The key arrays
// come first because the rows of EVENTS hold spans that point into them rather than copies. Both
// accessors hand out views of that one table, which is built at compile time and never changes, so
// any thread may read it without a lock and the results stay valid for the whole run.
constexpr auto OBJECT = EventPayload::Object;
constexpr auto TEXT = EventPayload::Text;

// For the events whose payload is a bare string and so has no keys.
constexpr std::array<PayloadKey, 0> NO_KEYS{};
constexpr std::array<PayloadKey, 1> KIND_KEYS{"kind"};
// Shared by the speaker error and node recovered rows, so a key added here is promised for both
// events.
constexpr std::array<PayloadKey, 1> NODE_KEYS{"nodeId"};
constexpr std::array<PayloadKey, 3> METER_KEYS{"nodeId", "peaks", "rms"};
// The size is written by hand. A name too many does not compile, but a name too few does, and
// leaves an empty key at the end.
constexpr std::array<PayloadKey, 13> LUFS_KEYS{"nodeId",   "momentary",   "shortterm", "integrated", "tpL",
                                               "tpR",      "lra",         "rms",       "noiseFloor", "samplePeak",
                                               "dcOffset", "correlation", "clips"};
constexpr std::array<PayloadKey, 2> GR_KEYS{"nodeId", "grLin"};
constexpr std::array<PayloadKey, 4> SCOPE_KEYS{"nodeId", "channels", "data", "sampleRate"};
constexpr std::array<PayloadKey, 4> DEVICE_VOLUME_KEYS{"kind", "name", "scalar", "db"};
constexpr std::array<PayloadKey, 7> FILE_PROGRESS_KEYS{"nodeId",   "frames",  "totalFrames", "sampleRate",
                                                       "channels", "stopped", "paused"};
constexpr std::array<PayloadKey, 3> RECORDER_PROGRESS_KEYS{"nodeId", "frames", "sampleRate"};
constexpr std::array<PayloadKey, 9> TTS_STATUS_KEYS{"eventId",
                                                    "language",
                                                    "state",
                                                    "provider",
                                                    "message",
                                                    "firstMediaToSourceDspMs",
                                                    "latestOutputJitterDepthMs",
                                                    "latestOutputJitterTargetMs",
                                                    "aggregateOutputUnderruns"};
// Shared by the connected and disconnected rows; the meta event needs more keys and has its own
// list.
constexpr std::array<PayloadKey, 2> PEER_KEYS{"nodeId", "peerId"};
constexpr std::array<PayloadKey, 4> PEER_META_KEYS{"nodeId", "peerId", "name", "channels"};
// Serves both the audio node error and the WebRTC error, so the two must keep the same required
// keys.
constexpr std::array<PayloadKey, 2> NODE_ERROR_KEYS{"nodeId", "error"};
constexpr std::array<PayloadKey, 2> AUTH_STATUS_KEYS{"phase", "teams"};
constexpr std::array<PayloadKey, 5> CRASH_KEYS{"message", "backtrace", "thread", "version", "ts"};

// EVENT_COUNT and the rows must change together. An extra row fails to compile; a missing one
// leaves a last row with an empty name, form Object and no keys, which find_event would return for
// an empty name.
constexpr std::array<EventSpec, EVENT_COUNT> EVENTS{{
    {"audio://state", OBJECT, KIND_KEYS},
    {"audio://speaker_error", OBJECT, NODE_KEYS},
    {"audio://node_error", OBJECT, NODE_ERROR_KEYS},
    {"audio://node_recovered", OBJECT, NODE_KEYS},
    {"audio://meter", OBJECT, METER_KEYS},
    {"audio://lufs", OBJECT, LUFS_KEYS},
    {"audio://gr", OBJECT, GR_KEYS},
    {"audio://scope", OBJECT, SCOPE_KEYS},
    {"audio://device_volume", OBJECT, DEVICE_VOLUME_KEYS},
    {"audio://audio_file_progress", OBJECT, FILE_PROGRESS_KEYS},
    {"audio://recorder_progress", OBJECT, RECORDER_PROGRESS_KEYS},
    {"audio://tts_status", OBJECT, TTS_STATUS_KEYS},
    {"audio://webrtc_connected", OBJECT, PEER_KEYS},
    {"audio://webrtc_disconnected", OBJECT, PEER_KEYS},
    {"audio://webrtc_meta", OBJECT, PEER_META_KEYS},
    {"audio://webrtc_error", OBJECT, NODE_ERROR_KEYS},
    {"auth://status_changed", OBJECT, AUTH_STATUS_KEYS},
    {"auth://login_error", TEXT, NO_KEYS},
    {"plugin://editor-closed", TEXT, NO_KEYS},
    {"error://panic", OBJECT, CRASH_KEYS},
}};

}  // namespace

std::span<const EventSpec> event_catalogue() { return EVENTS; }

const EventSpec* find_event(std::string_view name) {
    // The loop variable has to be a reference, since its address is returned: a copy would be gone
    // when the function ends.
    for (const auto& spec : EVENTS)
        if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace tessel::commands
