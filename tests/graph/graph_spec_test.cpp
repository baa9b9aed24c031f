// Checks the pipeline document reader: required fields, editor keys passing through, kinds, array forms.
// Its messages reach the front-end inside the argument error of start_pipeline and reconcile_pipeline.
#include "graph/graph_spec.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using Json = nlohmann::json;

// Reduces a read to one comparable string: the reader's message on failure, "<ok>" on success. The
// text must be well-formed JSON, because Json::parse throws on a syntax error before the reader is
// reached.
std::string spec_message_of(const char* json) {
    auto result = read_graph_spec(Json::parse(json));
    return result ? std::string("<ok>") : result.error();
}

// The reader's message is compared whole, so this list must hold the 28 kind names in the reader's
// order, with the same backticks and separators. A new or moved kind has to be changed here too.
constexpr const char* ALL_KINDS =
    "`microphone`, `systemAudio`, `appAudio`, `speaker`, `fileRecording`, `gain`, `mute`, `channelBalance`, "
    "`saturator`, `eq`, `levelMeter`, `lufsMeter`, `waveform`, `spectrum`, `limiter`, `compressor`, `noiseGate`, "
    "`delay`, `reverb`, `noiseSuppressor`, `declick`, `deEsser`, `audioFile`, `tts`, `webRtcCollaborator`, "
    "`netReceiver`, `netSender`, `plugin`";

// Which fault is reported matters as much as its wording. `{"edges": 1}` has no `nodes` either,
// yet the wrong type of `edges` is what comes back: a bad value wins over an absent field. In
// array form the length is checked from both sides, so `[[]]` is too short for nodes and edges and
// `[[], [], 1]` is too long.
TEST(GraphSpecTest, Messages) {
    const std::pair<const char*, std::string> cases[] = {
        {R"({"nodes": [], "edges": []})", "<ok>"},
        {R"({"nodes": []})", "missing field `edges`"},
        {R"({})", "missing field `nodes`"},
        {R"({"edges": 1})", "invalid type: integer `1`, expected a sequence"},
        {"null", "invalid type: null, expected struct GraphSpec"},
        {"[[]]", "invalid length 1, expected struct GraphSpec with 2 elements"},
        {"[[], [], 1]", "invalid length 3, expected fewer elements in array"},
        {R"({"nodes": [{"id": "g", "kind": "Gain", "data": {}}], "edges": []})",
         std::string("unknown variant `Gain`, expected one of ") + ALL_KINDS},
        {R"({"nodes": [{"id": "g", "kind": {"gain": null}, "data": {}}], "edges": []})", "<ok>"},
        {R"({"nodes": [{"id": "g", "kind": {"gain": {}}, "data": {}}], "edges": []})", "invalid type: map, expected unit"},
        {R"({"nodes": [{"id": "g", "kind": 5, "data": {}}], "edges": []})", "invalid type: integer `5`, expected string or map"},
        {R"({"nodes": [{"kind": "gain"}], "edges": []})", "missing field `id`"},
        {R"({"nodes": [{"id": "g"}], "edges": []})", "missing field `kind`"},
        {R"({"nodes": [{"id": "g", "kind": "gain"}], "edges": []})", "missing field `data`"},
        {R"({"nodes": [{"id": 3, "kind": "gain", "data": 1}], "edges": []})", "invalid type: integer `3`, expected a string"},
        {R"({"nodes": [7], "edges": []})", "invalid type: integer `7`, expected struct NodeSpec"},
        {R"({"nodes": [["g", "gain"]], "edges": []})", "invalid length 2, expected struct NodeSpec with 3 elements"},
        {R"({"nodes": [], "edges": [{"id": "e"}]})", "missing field `source`"},
        {R"({"nodes": [], "edges": [{"id": "e", "source": "a"}]})", "missing field `target`"},
        {R"({"nodes": [], "edges": [{"id": "e", "source": "a", "target": "b", "sourceHandle": 1}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"nodes": [], "edges": [["e", "a", null, "b"]]})", "invalid length 4, expected struct EdgeSpec with 5 elements"},
        {R"({"nodes": [], "edges": [["e", "a", null, "b", null, 0]]})", "invalid length 6, expected fewer elements in array"},
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(spec_message_of(json), message);
    }
}

// The second document adds editor keys at the top, on the node and on the edge, and writes
// `sourceHandle` as null where the first leaves it out. Equal results show that unknown keys leave
// no trace and that a null handle reads like an absent one.
TEST(GraphSpecTest, EditorKeysPassThroughAndDataIsKeptUnread) {
    auto plain = read_graph_spec(Json::parse(R"({"nodes": [{"id": "m", "kind": "microphone", "data": null}],
                                                  "edges": [{"id": "e", "source": "m", "target": "s"}]})"));
    auto decorated = read_graph_spec(Json::parse(R"({"viewport": {"x": 1},
        "nodes": [{"position": {"x": 1, "y": 2}, "width": 100, "height": 40, "selected": true,
                   "id": "m", "kind": "microphone", "data": null}],
        "edges": [{"id": "e", "source": "m", "target": "s", "sourceHandle": null, "animated": true}]})"));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(decorated);
    EXPECT_EQ(*plain, *decorated);
    // A present null counts as data and is kept, whereas an absent key gives "missing field
    // `data`".
    EXPECT_TRUE(plain->nodes[0].data.is_null());
    EXPECT_EQ(plain->edges[0].source_handle, std::nullopt);
    EXPECT_EQ(plain->edges[0].target_handle, std::nullopt);
}

TEST(GraphSpecTest, ArrayFormsAndDuplicateIds) {
    // Positions stand for keys here: nodes then edges, and within an edge the id, source, source
    // handle, target and target handle. The second node is an object, so both forms may mix in one
    // list.
    auto graph = read_graph_spec(Json::parse(R"([
        [["a", "gain", {"gainDb": 1}], {"id": "a", "kind": "speaker", "data": [1, 2]}],
        [["e1", "a", "ch1", "a", "sidechain"]]])"));
    ASSERT_TRUE(graph);
    // Both nodes are called "a" and both remain: the reader does not require unique ids.
    ASSERT_EQ(graph->nodes.size(), 2u);
    EXPECT_EQ(graph->nodes[0].kind, NodeKind::Gain);
    EXPECT_EQ(graph->nodes[1].kind, NodeKind::Speaker);
    EXPECT_EQ(graph->nodes[1].data, Json::parse("[1, 2]"));
    EXPECT_EQ(graph->edges[0], (EdgeSpec{"e1", "a", std::string("ch1"), "a", std::string("sidechain")}));
}

TEST(GraphSpecTest, EveryKindNameReadsToItsIndex) {
    for (std::size_t i = 0; i < NODE_KIND_COUNT; ++i) {
        auto kind = read_node_kind(Json(NODE_KIND_NAMES[i]));
        ASSERT_TRUE(kind) << NODE_KIND_NAMES[i];
        // The name table is indexed by the enum's value, so both must keep the same order.
        EXPECT_EQ(static_cast<std::size_t>(*kind), i);
        EXPECT_EQ(node_kind_name(*kind), NODE_KIND_NAMES[i]);
    }
    // Fixed positions catch a change that reorders the enum and the name table together, which the
    // loop above would accept.
    EXPECT_EQ(NODE_KIND_NAMES[0], "microphone");
    EXPECT_EQ(NODE_KIND_NAMES[27], "plugin");
    EXPECT_EQ(node_kind_name(NodeKind::WebRtcCollaborator), "webRtcCollaborator");
}

}  // namespace
}  // namespace tessel
