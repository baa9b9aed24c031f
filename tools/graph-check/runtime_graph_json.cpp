// Writes a runtime graph as JSON for the graph-check developer tool (inputs, outputs, effect nodes, edges).
// Field order is fixed so the output stays stable between runs and versions.
#include "runtime_graph_json.h"

#include <charconv>
#include <cmath>

#include "graph/effect_params.h"
#include "graph/node_kind.h"

namespace tessel {
namespace {

using Out = nlohmann::ordered_json;

Out number(float value) { return json_number(value); }

// An absent text is written as null instead of dropping the key, which keeps it distinct from an
// empty string.
Out optional_text(const std::optional<std::string>& text) { return text ? Out(*text) : Out(nullptr); }

Out format_json(const RecordingFormat& format) {
    Out out = {{"kind", recording_format_kind_name(format)}};
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RecordingFormat::Wav>) {
                // The enumerator's value is the index into the name table, so the two must keep
                // the same order. The other name tables indexed in this function depend on the
                // same rule.
                out["bitDepth"] = WAV_BIT_DEPTH_NAMES[static_cast<std::size_t>(v.bit_depth)];
            } else if constexpr (std::is_same_v<T, RecordingFormat::Flac>) {
                out["bitDepth"] = PCM_BIT_DEPTH_NAMES[static_cast<std::size_t>(v.bit_depth)];
                out["compression"] = FLAC_COMPRESSION_NAMES[static_cast<std::size_t>(v.compression)];
            } else if constexpr (std::is_same_v<T, RecordingFormat::Opus>) {
                out["bitrate"] = v.bitrate;
                out["application"] = opus_application_name(v.application);
            } else if constexpr (std::is_same_v<T, RecordingFormat::Mp3>) {
                out["bitrateKbps"] = v.bitrate_kbps;
            } else if constexpr (std::is_same_v<T, RecordingFormat::Aac>) {
                out["bitrate"] = v.bitrate;
            } else {
                // Takes every alternative not named above. A new format with a bit_depth member
                // would compile and land here silently, so give it a branch of its own if it has
                // other fields.
                out["bitDepth"] = PCM_BIT_DEPTH_NAMES[static_cast<std::size_t>(v.bit_depth)];
            }
        },
        format.value);
    return out;
}

Out source_json(const InputSource& source) {
    // The lambda states its return type because a braced list cannot be deduced, and std::visit
    // needs the same type from every alternative.
    return std::visit(
        [](const auto& v) -> Out {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, InputSource::Microphone>) {
                return {{"kind", "microphone"}, {"deviceId", v.device_id}};
            } else if constexpr (std::is_same_v<T, InputSource::SystemAudio>) {
                return {{"kind", "systemAudio"}, {"excludeCurrentApp", v.exclude_current_app}};
            } else if constexpr (std::is_same_v<T, InputSource::AppAudio>) {
                return {{"kind", "appAudio"}, {"bundleId", v.bundle_id}};
            } else if constexpr (std::is_same_v<T, InputSource::AudioFile>) {
                return {{"kind", "audioFile"}, {"path", v.path}};
            } else if constexpr (std::is_same_v<T, InputSource::Tts>) {
                return {{"kind", "tts"}, {"eventId", v.event_id}, {"language", v.language}};
            } else if constexpr (std::is_same_v<T, InputSource::NetReceiver>) {
                return {{"kind", "netReceiver"}, {"port", v.port}, {"channels", v.channels}};
            } else {
                // The last branch is the fallback and writes "webRtc" for whatever is not matched
                // above, so a new source needs its own branch before it.
                return {{"kind", "webRtc"},
                        {"nodeId", v.node_id},
                        {"opusBitrate", v.opus_bitrate},
                        {"opusApplication", opus_application_name(v.opus_application)}};
            }
        },
        source.value);
}

Out sink_json(const OutputSink& sink) {
    return std::visit(
        [](const auto& v) -> Out {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, OutputSink::Speaker>) {
                return {{"kind", "speaker"}, {"deviceId", v.device_id}};
            } else if constexpr (std::is_same_v<T, OutputSink::FileRecording>) {
                // The format is a nested object with its own "kind", built by format_json.
                return {{"kind", "fileRecording"}, {"path", v.path}, {"format", format_json(v.format)}, {"channels", v.channels}};
            } else if constexpr (std::is_same_v<T, OutputSink::NetSender>) {
                return {{"kind", "netSender"},
                        {"nodeId", v.node_id},
                        {"target", v.target.to_string()},
                        {"channels", v.channels},
                        {"opusBitrate", v.opus_bitrate},
                        {"codec", net_codec_name(v.codec)},
                        {"opusApplication", opus_application_name(v.opus_application)}};
            } else {
                // Also a fallback, as in source_json. The kind is again "webRtc", but the fields
                // differ from those of the input side.
                return {{"kind", "webRtc"},
                        {"nodeId", v.node_id},
                        {"channels", v.channels},
                        {"opusBitrate", v.opus_bitrate},
                        {"dashboardInput", v.dashboard_input},
                        {"codec", net_codec_name(v.codec)},
                        {"opusApplication", opus_application_name(v.opus_application)}};
            }
        },
        sink.value);
}

Out settings_json(const EffectSettings& settings) {
    // Keys appear in insertion order: the kind, then the number parameters, then the fields
    // particular to one type, and "bypassed" last.
    Out out = {{"kind", effect_settings_name(settings)}};
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            auto set = [&](std::string_view key, float value) { out[std::string(key)] = number(value); };
            // Walks the same table that effect_params_to_json lists and reads each value through
            // its member pointer. A number parameter added to the table therefore shows up here by
            // itself, while other fields need a branch below.
            for (const auto& param : EffectParams<T>::numbers) set(param.key, v.*param.member);
            if constexpr (std::is_same_v<T, MuteData>) {
                out["muted"] = v.muted;
            } else if constexpr (std::is_same_v<T, EqData>) {
                Out gains = Out::array();
                // Each gain passes through number() so that it is printed in the same short form
                // as the single values.
                for (float g : v.gains_db) gains.push_back(number(g));
                out["gainsDb"] = gains;
            } else if constexpr (std::is_same_v<T, EffectSettings::Plugin>) {
                out["nodeId"] = v.node_id;
                out["format"] = v.format ? Out(plugin_format_name(*v.format)) : Out(nullptr);
                out["path"] = v.path;
                out["pluginId"] = v.plugin_id;
                out["state"] = optional_text(v.state);
            }
        },
        settings.value);
    // Settings at variant positions 5 to 8 get no "bypassed" key. The test goes by position, so
    // adding, removing or moving an alternative at or before these positions means adjusting the
    // range.
    if (settings.value.index() < 5 || settings.value.index() > 8) out["bypassed"] = effect_settings_bypassed(settings);
    return out;
}

}  // namespace

nlohmann::ordered_json json_number(float value) {
    // JSON has no notation for these values and the library would dump them as null, so they
    // become strings. NaN is tested first because it compares false with 0 and would otherwise
    // come out as "-inf".
    if (!std::isfinite(value)) return std::isnan(value) ? Out("NaN") : Out(value > 0 ? "inf" : "-inf");
    char buf[32];
    // Writes the shortest decimal that reads back as the same float, then parses it as a double.
    // Widening directly would print 0.1f as 0.10000000149011612; this way it prints as 0.1. The
    // shortest form of a float fits easily in 32 characters.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    double shortest = 0;
    std::from_chars(buf, res.ptr, shortest);
    // The value stays a floating-point number in JSON, so a whole one such as 1 is dumped as 1.0.
    return shortest;
}

nlohmann::ordered_json runtime_graph_to_json(const RuntimeGraph& graph) {
    // Each list starts as an explicit array so that a graph without such entries gives [] and not
    // null.
    Out inputs = Out::array();
    for (const auto& input : graph.inputs) {
        inputs.push_back({{"id", input.id},
                          {"source", source_json(input.source)},
                          {"volume", number(input.volume)},
                          {"autoStart", input.auto_start}});
    }
    Out outputs = Out::array();
    for (const auto& output : graph.outputs) outputs.push_back({{"id", output.id}, {"sink", sink_json(output.sink)}});
    Out nodes = Out::array();
    // Elements keep the order they have in the graph; nothing is sorted here, so the output is as
    // stable as the graph passed in.
    for (const auto& node : graph.nodes) nodes.push_back({{"id", node.id}, {"settings", settings_json(node.settings)}});
    Out edges = Out::array();
    for (const auto& edge : graph.edges) {
        // Both handles are always present as keys, with null for an edge that does not name one.
        edges.push_back({{"source", edge.source},
                         {"target", edge.target},
                         {"sourceHandle", optional_text(edge.source_handle)},
                         {"targetHandle", optional_text(edge.target_handle)},
                         {"sidechain", edge.sidechain}});
    }
    return {{"inputs", inputs}, {"outputs", outputs}, {"nodes", nodes}, {"edges", edges}};
}

}  // namespace tessel
