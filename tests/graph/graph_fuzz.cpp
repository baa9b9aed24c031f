// libFuzzer target: any bytes as a pipeline document, through parsing, the document and record readers and
// validation. Every outcome must be a value or a message; crashes, hangs and broken invariants are findings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_parse.h"
#include "graph/build_runtime_graph.h"
#include "graph/effect_data.h"
#include "graph/graph_spec.h"
#include "graph/recording_format.h"
#include "graph/source_sink_data.h"

namespace {

using Json = nlohmann::json;

void require(bool condition) {
    if (!condition) std::abort();
}

// Every reader on one value: each gives a record or a non-empty message.
void read_with_every_reader(const Json& value) {
    auto check = [](const auto& result) { require(result.has_value() || !result.error().empty()); };
    check(tessel::read_microphone_data(value));
    check(tessel::read_system_audio_data(value));
    check(tessel::read_app_audio_data(value));
    check(tessel::read_audio_file_data(value));
    check(tessel::read_tts_data(value));
    check(tessel::read_webrtc_collaborator_data(value));
    check(tessel::read_file_recording_data(value));
    check(tessel::read_net_receiver_data(value));
    check(tessel::read_net_sender_data(value));
    check(tessel::read_eq_data(value));
    check(tessel::read_compressor_data(value));
    check(tessel::read_noise_suppressor_data(value));
    check(tessel::read_plugin_data(value));
    check(tessel::read_level_meter_data(value));
    check(tessel::read_recording_format(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = tessel::parse_json(text);
    if (!document) {
        require(!document.error().empty());
        return 0;
    }
    read_with_every_reader(*document);

    auto graph = tessel::read_graph_spec(*document);
    if (!graph) {
        require(!graph.error().empty());
        return 0;
    }
    for (const auto& node : graph->nodes) read_with_every_reader(node.data);

    auto runtime = tessel::build_runtime_graph(*graph, {});
    if (!runtime) {
        require(runtime.error().kind() == tessel::AudioError::Kind::Validation && !runtime.error().text().empty());
        return 0;
    }
    // Every edge of the runtime graph joins roles that the runtime graph holds.
    auto known = [&](const std::string& id) {
        for (const auto& input : runtime->inputs) {
            if (input.id == id) return true;
        }
        for (const auto& output : runtime->outputs) {
            if (output.id == id) return true;
        }
        for (const auto& node : runtime->nodes) {
            if (node.id == id) return true;
        }
        return false;
    };
    for (const auto& edge : runtime->edges) {
        require(known(edge.source) && known(edge.target));
        require(edge.sidechain == (edge.target_handle && *edge.target_handle == "sidechain"));
    }
    require(runtime->nodes.size() <= graph->nodes.size());
    return 0;
}
