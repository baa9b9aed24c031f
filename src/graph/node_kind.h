// The 28 node kinds of a pipeline graph with their JSON names, in declaration order.
// Used by the graph document reader, validation, the engine's planning and the command layer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_value_read.h"

namespace tessel {

enum class NodeKind : std::uint8_t {
    Microphone,
    SystemAudio,
    AppAudio,
    Speaker,
    FileRecording,
    Gain,
    Mute,
    ChannelBalance,
    Saturator,
    Eq,
    LevelMeter,
    LufsMeter,
    Waveform,
    Spectrum,
    Limiter,
    Compressor,
    NoiseGate,
    Delay,
    Reverb,
    NoiseSuppressor,
    Declick,
    DeEsser,
    AudioFile,
    Tts,
    WebRtcCollaborator,
    NetReceiver,
    NetSender,
    Plugin,
};

inline constexpr std::size_t NODE_KIND_COUNT = 28;

// The JSON names, indexed by the kind's value ("microphone" .. "plugin").
extern const std::array<std::string_view, NODE_KIND_COUNT> NODE_KIND_NAMES;

std::string_view node_kind_name(NodeKind kind);

// The meter kinds (levelMeter, lufsMeter, waveform, spectrum): processing nodes that also end a route.
bool is_meter_kind(NodeKind kind);

// A JSON string holding one of the 28 names (case counts), or the object {"<name>": null}.
// Else "unknown variant `{name}`, expected one of `microphone`, ..., `plugin`" and the other enum messages.
json_read::ReadResult<NodeKind> read_node_kind(const nlohmann::json& value);

}  // namespace tessel
