// The 28 node kinds of a pipeline graph with their JSON names, in declaration order.
// Used by the graph document reader, validation, the engine's planning and the command layer.
#include "graph/node_kind.h"

namespace tessel {

const std::array<std::string_view, NODE_KIND_COUNT> NODE_KIND_NAMES = {
    "microphone", "systemAudio", "appAudio",   "speaker",  "fileRecording", "gain",
    "mute",       "channelBalance", "saturator", "eq",     "levelMeter",    "lufsMeter",
    "waveform",   "spectrum",    "limiter",    "compressor", "noiseGate",   "delay",
    "reverb",     "noiseSuppressor", "declick", "deEsser", "audioFile",     "tts",
    "webRtcCollaborator", "netReceiver", "netSender", "plugin",
};

std::string_view node_kind_name(NodeKind kind) { return NODE_KIND_NAMES[static_cast<std::size_t>(kind)]; }

bool is_meter_kind(NodeKind kind) {
    return kind == NodeKind::LevelMeter || kind == NodeKind::LufsMeter || kind == NodeKind::Waveform ||
           kind == NodeKind::Spectrum;
}

json_read::ReadResult<NodeKind> read_node_kind(const nlohmann::json& value) {
    auto index = json_read::read_enum_index(value, NODE_KIND_NAMES);
    if (!index) return Unexpected(std::move(index).error());
    return static_cast<NodeKind>(*index);
}

}  // namespace tessel
