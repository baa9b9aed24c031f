// Small builders for runtime graphs in engine tests: inputs, effect nodes, outputs and edges in a line or two.
#pragma once

#include <optional>
#include <string>

#include "graph/runtime_graph.h"

namespace tessel::test {

// Builds graph parts as plain values from ids and a few settings, wrapping each setting in the
// source, effect or sink type the runtime graph expects. Strings are taken by value and moved into
// the result, so a caller's own copy stays usable. The parts refer to each other only by id: an
// edge's source and target must repeat the ids given to the nodes, and nothing here checks that
// they do.
inline RuntimeInput mic(std::string id, std::string device) {
    return {std::move(id), InputSource{InputSource::Microphone{std::move(device)}}, 1.0f, true};
}
inline RuntimeInput audio_file(std::string id, std::string path, bool auto_start = true) {
    return {std::move(id), InputSource{InputSource::AudioFile{std::move(path)}}, 1.0f, auto_start};
}
inline RuntimeInput net_receiver(std::string id, std::uint16_t port) {
    return {std::move(id), InputSource{InputSource::NetReceiver{port}}, 1.0f, true};
}
inline RuntimeEffectNode gain(std::string id, float db = 0.0f, bool bypassed = false) {
    return {std::move(id), EffectSettings{EffectSettings::Gain{db, bypassed}}};
}
inline RuntimeEffectNode level_meter(std::string id) { return {std::move(id), EffectSettings{EffectSettings::LevelMeter{}}}; }
inline RuntimeEffectNode limiter(std::string id, float lookahead_ms, float ceiling_db = -1.0f) {
    EffectSettings::Limiter l;
    l.ceiling_db = ceiling_db;
    l.lookahead_ms = lookahead_ms;
    // Fixed for every limiter built here, so tests vary only lookahead and ceiling.
    l.release_ms = 50.0f;
    return {std::move(id), EffectSettings{l}};
}
inline RuntimeOutput speaker(std::string id, std::string device) {
    return {std::move(id), OutputSink{OutputSink::Speaker{std::move(device)}}};
}
inline RuntimeOutput recorder(std::string id, std::string path, std::uint16_t channels = 2,
                              RecordingFormat format = RecordingFormat{}) {
    return {std::move(id), OutputSink{OutputSink::FileRecording{std::move(path), format, channels}}};
}
inline RuntimeOutput net_sender(std::string id) {
    OutputSink::NetSender s;
    // Copied before the return statement moves id away; the sink and the output then carry the
    // same id.
    s.node_id = id;
    s.channels = 2;
    return {std::move(id), OutputSink{s}};
}
inline RuntimeEdge edge(std::string source, std::string target, std::optional<std::string> source_handle = std::nullopt,
                        std::optional<std::string> target_handle = std::nullopt) {
    // Worked out before target_handle is moved from. Only the exact handle "sidechain" sets the
    // flag; with no handle it is false.
    const bool sidechain = target_handle && *target_handle == "sidechain";
    return {std::move(source), std::move(target), std::move(source_handle), std::move(target_handle), sidechain};
}

}  // namespace tessel::test
