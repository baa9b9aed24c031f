// Checks graph validation: the order of the checks, the exact texts, pruning to live roles and the
// contents of the runtime graph. Real temporary folders stand in for recording destinations.
#include "graph/build_runtime_graph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "graph_builder.h"

namespace tessel {
namespace {

using testing::GraphBuilder;
using Json = nlohmann::json;

// Kept in one place because the texts are compared byte for byte, including the dash.
constexpr const char* NO_ROUTING = "invalid graph: no routing \u2014 connect an input to an output or a meter";

// One row of a table test: a label for failure output, the graph to validate and the full error
// text it must give. The text is compared whole, so a change of wording breaks the row just as a
// change in the order of checks does.
struct ErrorCase {
    const char* name;
    GraphBuilder graph;
    std::string error;
};

// Covers faults that can be seen from nodes and edges alone. The rows fix a precedence: an edge to
// an unknown node comes first, then an edge into an input or out of an output, then cycles.
// Several graphs hold two faults on purpose, and the expected text shows which one wins.
TEST(BuildRuntimeGraphTest, ShapeErrors) {
    const ErrorCase cases[] = {
        {"empty graph", GraphBuilder(), NO_ROUTING},
        {"only mic and gain", GraphBuilder().mic("A").gain("G").edge("A", "G"), NO_ROUTING},
        {"cycle found from the first role",
         GraphBuilder().gain("A").gain("B").speaker("S").mic("M").edge("A", "B").edge("B", "A").edge("M", "A").edge("B", "S"),
         "invalid graph: cycle detected at node A"},
        {"self loop", GraphBuilder().gain("G").speaker("S").edge("G", "G").edge("G", "S"),
         "invalid graph: cycle detected at node G"},
        {"edge from an output", GraphBuilder().speaker("S").gain("G").edge("S", "G"),
         "invalid graph: edge starts from output node \"S\""},
        {"edge into an input", GraphBuilder().mic("A").gain("G").speaker("S").edge("G", "A"),
         "invalid graph: edge points into input node \"A\""},
        {"both faults: the target is reported", GraphBuilder().mic("A").speaker("S").edge("S", "A"),
         "invalid graph: edge points into input node \"A\""},
        {"unknown node first, whatever else is wrong",
         GraphBuilder().speaker("S").mic("A").edge_with_id("e7", "S", "nowhere"), "invalid graph: edge e7 references unknown node"},
        {"unknown source", GraphBuilder().speaker("S").edge_with_id("x", "ghost", "S"),
         "invalid graph: edge x references unknown node"},
        {"edge checks come before cycles",
         GraphBuilder().gain("A").gain("B").speaker("S").edge("A", "B").edge("B", "A").edge("S", "A"),
         "invalid graph: edge starts from output node \"S\""},
        {"tts ch2", GraphBuilder().node("t", "tts", {{"eventId", "ev"}, {"language", "en"}}).speaker("S").edge("t", "S", "ch2"),
         "invalid graph: TTS node \"t\" only exposes mono ch1"},
        {"quoted ids escape", GraphBuilder().speaker("a\"b\\c\td\n\x01").gain("G").edge("a\"b\\c\td\n\x01", "G"),
         "invalid graph: edge starts from output node \"a\\\"b\\\\c\\td\\n\\u{1}\""},
        {"unquoted ids elsewhere", GraphBuilder().gain("g\"1").speaker("S").edge("g\"1", "g\"1").edge("g\"1", "S"),
         "invalid graph: cycle detected at node g\"1"},
        // A caller's 2 MB ids: their first 64 bytes and their length, whatever the error.
        {"a huge edge id", GraphBuilder().speaker("S").edge_with_id(std::string(2'000'000, 'e'), "ghost", "S"),
         "invalid graph: edge " + std::string(64, 'e') + "\xE2\x80\xA6 (2000000 bytes) references unknown node"},
        {"a huge node id", GraphBuilder().speaker(std::string(2'000'000, 'n')).gain("G").edge(std::string(2'000'000, 'n'), "G"),
         "invalid graph: edge starts from output node \"" + std::string(64, 'n') + "\xE2\x80\xA6 (2000000 bytes)\""},
        {"a huge id in a cycle", GraphBuilder().gain(std::string(100, 'c')).speaker("S").edge(std::string(100, 'c'), std::string(100, 'c')).edge(std::string(100, 'c'), "S"),
         "invalid graph: cycle detected at node " + std::string(64, 'c') + "\xE2\x80\xA6 (100 bytes)"},
    };
    for (const auto& c : cases) {
        // Without the trace a failure would show only the two texts and not which row of the table
        // they belong to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.graph.error(), c.error);
    }
}

// Covers the data of inputs and outputs that lie on a route. Each graph is sound in shape, so
// validation gets as far as reading node data. The last two rows fix the order of that reading:
// inputs, then outputs, then effects, wherever the nodes stand in the document.
TEST(BuildRuntimeGraphTest, SourceAndSinkErrors) {
    // Null data and an empty object fail differently: null is the wrong type for the whole struct,
    // while an empty object gets as far as the single fields. There a required field gives
    // "missing field", and an absent choice such as the application gives a text for the user. TTS
    // fields holding only blanks count as not chosen. A net sender's target must be a full IP
    // literal, so a host name, "1.2.3" and an address with a scope id are refused alike.
    const ErrorCase cases[] = {
        {"live mic without device", GraphBuilder().mic("A", nullptr).speaker("S").edge("A", "S"),
         "invalid graph: Microphone has no device selected (node A)"},
        {"live mic with null data", GraphBuilder().node("A", "microphone", nullptr).speaker("S").edge("A", "S"),
         "invalid graph: invalid Microphone data: invalid type: null, expected struct MicrophoneData"},
        {"app audio", GraphBuilder().node("P", "appAudio", Json::object()).speaker("S").edge("P", "S"),
         "invalid graph: App Audio has no application selected (node P)"},
        {"audio file", GraphBuilder().node("F", "audioFile", {{"filePath", nullptr}}).speaker("S").edge("F", "S"),
         "invalid graph: Audio File has no file selected (node F)"},
        {"tts without event", GraphBuilder().node("t", "tts", {{"eventId", "  "}, {"language", "en"}}).speaker("S").edge("t", "S"),
         "invalid graph: TTS has no event selected (node t)"},
        {"tts without language", GraphBuilder().node("t", "tts", {{"eventId", "ev"}}).speaker("S").edge("t", "S"),
         "invalid graph: TTS has no language selected (node t)"},
        {"tts with blank language", GraphBuilder().node("t", "tts", {{"eventId", "ev"}, {"language", " \t"}}).speaker("S").edge("t", "S"),
         "invalid graph: TTS has no language selected (node t)"},
        {"tts auto language", GraphBuilder().node("t", "tts", {{"eventId", "ev"}, {"language", "auto"}}).speaker("S").edge("t", "S"),
         "invalid graph: TTS has an invalid language (node t)"},
        {"tts bad data", GraphBuilder().node("t", "tts", {{"eventId", 1}}).speaker("S").edge("t", "S"),
         "invalid graph: invalid TTS data: invalid type: integer `1`, expected a string"},
        {"net receiver data", GraphBuilder().node("R", "netReceiver", Json::object()).speaker("S").edge("R", "S"),
         "invalid graph: invalid NetReceiver data: missing field `port`"},
        {"system audio data", GraphBuilder().node("Y", "systemAudio", {{"volume", "loud"}}).speaker("S").edge("Y", "S"),
         "invalid graph: invalid SystemAudio data: invalid type: string \"loud\", expected f32"},
        {"live speaker without device", GraphBuilder().mic("A").speaker("S", nullptr).edge("A", "S"),
         "invalid graph: Speaker has no device selected (node S)"},
        {"net sender empty ip",
         GraphBuilder().mic("A").node("N", "netSender", {{"targetIp", ""}, {"port", 5004}, {"codec", "opus"},
                                                         {"opusBitrate", 64000}, {"opusApplication", "audio"}}).edge("A", "N"),
         "invalid graph: Net Sender has an invalid target IP (node N)"},
        {"net sender host name",
         GraphBuilder().mic("A").node("N", "netSender", {{"targetIp", "localhost"}, {"port", 5004}, {"codec", "opus"},
                                                         {"opusBitrate", 64000}, {"opusApplication", "audio"}}).edge("A", "N"),
         "invalid graph: Net Sender has an invalid target IP (node N)"},
        {"net sender short ipv4",
         GraphBuilder().mic("A").node("N", "netSender", {{"targetIp", "1.2.3"}, {"port", 5004}, {"codec", "opus"},
                                                         {"opusBitrate", 64000}, {"opusApplication", "audio"}}).edge("A", "N"),
         "invalid graph: Net Sender has an invalid target IP (node N)"},
        {"net sender scope id",
         GraphBuilder().mic("A").node("N", "netSender", {{"targetIp", "fe80::1%lo"}, {"port", 5004}, {"codec", "opus"},
                                                         {"opusBitrate", 64000}, {"opusApplication", "audio"}}).edge("A", "N"),
         "invalid graph: Net Sender has an invalid target IP (node N)"},
        {"net sender data", GraphBuilder().mic("A").node("N", "netSender", {{"targetIp", "::1"}}).edge("A", "N"),
         "invalid graph: invalid NetSender data: missing field `port`"},
        {"webrtc data", GraphBuilder().mic("A").node("W", "webRtcCollaborator", Json::object()).edge("A", "W"),
         "invalid graph: invalid WebRtcCollaborator data: missing field `opusBitrate`"},
        {"file recording without path", GraphBuilder().mic("A").node("R", "fileRecording", Json::object()).edge("A", "R"),
         "invalid graph: File Recording has no path (node R)"},
        {"inputs are checked before outputs",
         GraphBuilder().speaker("S", nullptr).mic("A", nullptr).edge("A", "S"),
         "invalid graph: Microphone has no device selected (node A)"},
        {"outputs are checked before effects",
         GraphBuilder().node("G", "gain", Json::object()).mic("A").speaker("S", nullptr).edge("A", "G").edge("G", "S"),
         "invalid graph: Speaker has no device selected (node S)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.graph.error(), c.error);
    }
}

// Covers effect data, which is read only after inputs and outputs have passed.
TEST(BuildRuntimeGraphTest, EffectErrors) {
    // In the second row both effects are broken and the signal passes G before Q. The error names
    // the equalizer because nodes are read in document order, not in signal order. The third row
    // has no output at all: a spectrum node counts as a destination, so its data is live and gets
    // read.
    const ErrorCase cases[] = {
        {"live gain without gainDb", GraphBuilder().mic("A").node("G", "gain", Json::object()).speaker("S").edge("A", "G").edge("G", "S"),
         "invalid graph: invalid Gain data: missing field `gainDb`"},
        {"first broken node in node order",
         GraphBuilder().mic("A").node("Q", "eq", {{"gainsDb", Json::array({1, 2})}}).node("G", "gain", Json::object())
             .speaker("S").edge("A", "G").edge("G", "Q").edge("Q", "S"),
         "invalid graph: invalid Eq data: invalid length 2, expected an array of length 10"},
        {"live spectrum with null data", GraphBuilder().mic("A").node("P", "spectrum", nullptr).edge("A", "P"),
         "invalid graph: invalid Spectrum data: invalid type: null, expected struct SpectrumData"},
        {"plugin format", GraphBuilder().mic("A").node("X", "plugin", {{"path", "p"}, {"pluginId", "i"}, {"format", "aax"}})
             .speaker("S").edge("A", "X").edge("X", "S"),
         "invalid graph: invalid Plugin data: unknown variant `aax`, expected one of `clap`, `au`, `vst3`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.graph.error(), c.error);
    }
}

// The graph has one working route, A to G4 to S, surrounded by nodes whose data would be refused
// if it were read. Validation must succeed, which shows that pruning comes before the reading of
// node data.
TEST(BuildRuntimeGraphTest, PrunesWhatIsNotOnARoute) {
    // A broken gain that reaches nothing, and one that feeds only a dead end, are never read.
    auto graph = GraphBuilder()
                     .mic("A")
                     .node("G1", "gain", Json::object())
                     .node("G2", "gain", nullptr)
                     .node("G3", "gain", Json::object())
                     .gain("G4", 3)
                     .speaker("S")
                     .speaker("T", nullptr)
                     .mic("Z", nullptr)
                     .edge("A", "G2")
                     .edge("G2", "G3")
                     .edge("A", "G4")
                     .edge("G4", "S")
                     .validate();
    // The assertion stops the test here, because the lines below dereference the result. The error
    // text is printed so that a refusal explains itself.
    ASSERT_TRUE(graph) << graph.error().display();
    // Z has no device and no edge. It is dropped without an error, whereas the same microphone on
    // a route would be refused.
    ASSERT_EQ(graph->inputs.size(), 1u);
    EXPECT_EQ(graph->inputs[0].id, "A");
    ASSERT_EQ(graph->outputs.size(), 1u);
    EXPECT_EQ(graph->outputs[0].id, "S");
    // Of four gains only G4 is left. G2 and G3 are reachable from the microphone, but that is not
    // enough: a node must also lead to a destination.
    ASSERT_EQ(graph->nodes.size(), 1u);
    EXPECT_EQ(graph->nodes[0], (RuntimeEffectNode{"G4", EffectSettings{GainData{3.0f, false}}}));
    // Only edges between kept roles (live ones and inputs) remain.
    ASSERT_EQ(graph->edges.size(), 2u);
    EXPECT_EQ(graph->edges[0].target, "G4");
    EXPECT_EQ(graph->edges[1].target, "S");
}

// Nodes without edges do not by themselves cause the "no routing" error. A speaker or a
// collaborator node in the document is enough to pass that check, even if nothing is connected and
// the node is then pruned.
TEST(BuildRuntimeGraphTest, LoneNodes) {
    auto lone = GraphBuilder().speaker("S", nullptr).mic("M").validate();
    ASSERT_TRUE(lone);
    ASSERT_EQ(lone->inputs.size(), 1u);
    // An unconnected input is kept when its data is complete. The last two fields are the volume
    // and the automatic start, with the values used when the node does not set them.
    EXPECT_EQ(lone->inputs[0], (RuntimeInput{"M", {InputSource::Microphone{"Mic"}}, 1.0f, true}));
    EXPECT_TRUE(lone->outputs.empty());
    EXPECT_TRUE(lone->nodes.empty());

    auto lone_webrtc = GraphBuilder().node("W", "webRtcCollaborator", nullptr).validate();
    ASSERT_TRUE(lone_webrtc);
    // The null data is never read because neither role of the node is on a route. The result is an
    // empty graph, not an error.
    EXPECT_EQ(*lone_webrtc, RuntimeGraph{});
}

// One node of each source kind, to show how its data turns into a runtime input. Only Y and T are
// connected, and the level meter is their destination, so the graph passes with no output at all.
// P, F and R have no edge and are still carried over.
TEST(BuildRuntimeGraphTest, InputsCarryTheirSources) {
    auto graph = GraphBuilder()
                     .node("Y", "systemAudio", {{"excludeCurrentApp", false}, {"volume", 0.5}})
                     .node("P", "appAudio", {{"bundleId", ""}, {"volume", 2}})
                     .node("F", "audioFile", {{"filePath", "/x.wav"}, {"autoStart", false}, {"volume", 0.25}, {"loopEnabled", true}})
                     .node("T", "tts", {{"eventId", " ev1 "}, {"language", " EN_us "}})
                     .node("R", "netReceiver", {{"port", 5004}, {"channels", 2}})
                     .node("M", "levelMeter", Json::object())
                     .edge("Y", "M")
                     .edge("T", "M", "ch1")
                     .validate();
    ASSERT_TRUE(graph) << graph.error().display();
    // The event id is trimmed, and the language is trimmed, put in lower case and given a hyphen:
    // " EN_us " becomes "en-us". A volume of 2 is passed on as 2.0 and not limited to 1. An empty
    // bundle id is accepted, while a missing one is an error. Document order is kept.
    const std::vector<RuntimeInput> expected = {
        {"Y", {InputSource::SystemAudio{false}}, 0.5f, true},
        {"P", {InputSource::AppAudio{""}}, 2.0f, true},
        {"F", {InputSource::AudioFile{"/x.wav"}}, 0.25f, false},
        {"T", {InputSource::Tts{"ev1", "en-us"}}, 1.0f, true},
        {"R", {InputSource::NetReceiver{5004, 2}}, 1.0f, true},
    };
    EXPECT_EQ(graph->inputs, expected);
    EXPECT_EQ(graph->nodes, (std::vector<RuntimeEffectNode>{{"M", EffectSettings{LevelMeterData{}}}}));
}

// A collaborator node both takes and gives audio, so it becomes two roles: an output under its own
// id and an input with "#recv" added. This lets sound go in and out of the same node without the
// graph seeing a cycle or an edge that starts from an output.
TEST(BuildRuntimeGraphTest, WebRtcNodeSplitsIntoSendAndReceiveRoles) {
    auto graph = GraphBuilder()
                     .mic("mic")
                     .node("W", "webRtcCollaborator", {{"opusBitrate", 64000}, {"opusApplication", "voip"}, {"channels", 2}})
                     .speaker("spk")
                     .edge("mic", "W")
                     .edge("W", "spk", "peer:abc:1")
                     .validate();
    ASSERT_TRUE(graph) << graph.error().display();
    ASSERT_EQ(graph->inputs.size(), 2u);
    // The receive role has its own id but keeps the node's id "W" inside the source, which links
    // it to the send role.
    EXPECT_EQ(graph->inputs[1], (RuntimeInput{"W#recv", {InputSource::WebRtc{"W", 64000, OpusApplication::Voip}}, 1.0f, true}));
    EXPECT_EQ(graph->outputs[0], (RuntimeOutput{"W", {OutputSink::WebRtc{"W", 2, 64000, false, NetCodec::Opus, OpusApplication::Voip}}}));
    EXPECT_EQ(graph->outputs[1].id, "spk");
    ASSERT_EQ(graph->edges.size(), 2u);
    EXPECT_EQ(graph->edges[0].target, "W");
    // The edge was drawn from "W" and now starts at "W#recv". The peer handle is passed on
    // unchanged. The edge into the node needs no such change, because the send role keeps the id.
    EXPECT_EQ(graph->edges[1], (RuntimeEdge{"W#recv", "spk", std::string("peer:abc:1"), std::nullopt, false}));
}

// Checks how the send side settles on channels and codec when the data asks for something else or
// says nothing.
TEST(BuildRuntimeGraphTest, WebRtcSendSettings) {
    struct Case {
        Json data;
        std::uint32_t channels;
        NetCodec codec;
        bool dashboard;
    };
    // The dashboard profile overrides the node's own choice: 2 channels and opus become 1 channel
    // and 16-bit PCM. Without the profile the channel count is brought into 1..255, so 0 becomes 1
    // and 300 becomes 255. A missing codec means opus.
    const Case cases[] = {
        {{{"opusBitrate", 1}, {"opusApplication", "audio"}, {"profile", "dashboard-input"}, {"channels", 2}, {"codec", "opus"}},
         1, NetCodec::PcmI16, true},
        {{{"opusBitrate", 1}, {"opusApplication", "audio"}, {"channels", 0}, {"codec", "pcm-f32"}}, 1, NetCodec::PcmF32, false},
        {{{"opusBitrate", 1}, {"opusApplication", "audio"}, {"channels", 300}}, 255, NetCodec::Opus, false},
    };
    for (const auto& c : cases) {
        auto graph = GraphBuilder().mic("A").node("W", "webRtcCollaborator", c.data).edge("A", "W").validate();
        ASSERT_TRUE(graph) << graph.error().display();
        // Both steps throw if the output is missing or of another kind, so a wrong graph fails the
        // test instead of reading invalid memory.
        const auto& sink = std::get<OutputSink::WebRtc>(graph->outputs.at(0).sink.value);
        EXPECT_EQ(sink.channels, c.channels);
        EXPECT_EQ(sink.codec, c.codec);
        EXPECT_EQ(sink.dashboard_input, c.dashboard);
    }
}

// Checks the address and channel count of a network sender after validation.
TEST(BuildRuntimeGraphTest, NetSenderTargetAndChannels) {
    struct Case {
        const char* ip;
        std::uint32_t channels;
        std::string target;
        std::uint32_t sink_channels;
    };
    // Blanks around the address are removed, including tabs and line ends. An IPv6 address is put
    // in brackets when written with its port, so "::1" becomes "[::1]:5004". The channel count is
    // limited to 1..255 without an error: 0 gives 1 and 300 gives 255.
    const Case cases[] = {
        {" 192.168.1.10 ", 0, "192.168.1.10:5004", 1},
        {"::1", 300, "[::1]:5004", 255},
        {"\t2001:db8::7\n", 2, "[2001:db8::7]:5004", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        auto graph = GraphBuilder()
                         .mic("A")
                         .node("N", "netSender", {{"targetIp", c.ip}, {"port", 5004}, {"channels", c.channels}, {"codec", "pcm-i16"},
                                                  {"opusBitrate", 96000}, {"opusApplication", "low-delay"}})
                         .edge("A", "N")
                         .validate();
        ASSERT_TRUE(graph) << graph.error().display();
        const auto& sink = std::get<OutputSink::NetSender>(graph->outputs.at(0).sink.value);
        EXPECT_EQ(sink.node_id, "N");
        EXPECT_EQ(sink.target.to_string(), c.target);
        EXPECT_EQ(sink.channels, c.sink_channels);
        EXPECT_EQ(sink.codec, NetCodec::PcmI16);
        EXPECT_EQ(sink.opus_bitrate, 96000u);
        EXPECT_EQ(sink.opus_application, OpusApplication::LowDelay);
    }
}

// An edge's target handle decides whether it carries main audio or a control signal. Both
// microphones feed the same compressor, and only the edge with the "sidechain" handle gets the
// flag.
TEST(BuildRuntimeGraphTest, SidechainAndHandlesAreCarried) {
    auto graph = GraphBuilder()
                     .mic("A")
                     .mic("B")
                     .node("C", "compressor", {{"thresholdDb", -20}, {"ratio", 0.5}, {"attackMs", -1}, {"releaseMs", 100},
                                               {"kneeDb", 6}, {"makeupDb", 0}})
                     .speaker("S")
                     .edge("A", "C", "ch1", "ch1")
                     .edge("B", "C", nullptr, "sidechain")
                     .edge("C", "S")
                     .validate();
    ASSERT_TRUE(graph) << graph.error().display();
    ASSERT_EQ(graph->edges.size(), 3u);
    EXPECT_EQ(graph->edges[0], (RuntimeEdge{"A", "C", std::string("ch1"), std::string("ch1"), false}));
    // The last field is the sidechain flag. A null handle in the document becomes an empty
    // optional, not an empty string.
    EXPECT_EQ(graph->edges[1], (RuntimeEdge{"B", "C", std::nullopt, std::string("sidechain"), true}));
    // A ratio of 0.5 and an attack of -1 pass through as they are. Validation checks only the
    // shape of effect data and does not limit its values.
    EXPECT_EQ(graph->nodes[0].settings, (EffectSettings{CompressorData{-20, 0.5f, -1, 100, 6, 0, false}}));
}

// The signal runs L, X, G, Q, but the nodes must come out in the order of the document: Q, G, L,
// X. Code that needs the processing order therefore has to take it from the edges.
TEST(BuildRuntimeGraphTest, EffectNodesKeepDocumentOrder) {
    auto graph = GraphBuilder()
                     .node("Q", "eq", {{"gainsDb", Json::array({0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, {"bypassed", true}})
                     .gain("G", -6)
                     .node("L", "levelMeter", Json::object())
                     .node("X", "plugin", {{"path", "x"}, {"pluginId", "y"}})
                     .mic("A")
                     .speaker("S")
                     .edge("A", "L")
                     .edge("L", "X")
                     .edge("X", "G")
                     .edge("G", "Q")
                     .edge("Q", "S")
                     .validate();
    ASSERT_TRUE(graph) << graph.error().display();
    // The bypassed equalizer is among the four. Bypass is a setting carried along with the node
    // and does not remove it from the graph.
    ASSERT_EQ(graph->nodes.size(), 4u);
    EXPECT_EQ(graph->nodes[0].id, "Q");
    EXPECT_EQ(graph->nodes[1].id, "G");
    EXPECT_EQ(graph->nodes[2].id, "L");
    // The plugin settings also carry the node's own id. The format was not given and stays an
    // empty optional, so leaving it out is allowed although an unknown one is refused.
    EXPECT_EQ(graph->nodes[3].settings,
              (EffectSettings{EffectSettings::Plugin{"X", std::nullopt, "x", "y", false, std::nullopt}}));
    EXPECT_TRUE(effect_settings_bypassed(graph->nodes[0].settings));
    EXPECT_EQ(effect_settings_name(graph->nodes[2].settings), "LevelMeter");
}

// Ids are not required to be unique. These cases fix what an edge means when an id occurs twice.
TEST(BuildRuntimeGraphTest, DuplicateIdsAreAcceptedAndTheLaterRoleIsFound) {
    // Two nodes named "X": a gain and a speaker. Lookups find the speaker, so "A -> X" ends at an output.
    auto graph = GraphBuilder().mic("A").gain("X").speaker("X").edge("A", "X").validate();
    // If the edge led to the gain instead, the speaker would not be on a route and the output
    // count below would be 0.
    ASSERT_TRUE(graph) << graph.error().display();
    EXPECT_EQ(graph->outputs.size(), 1u);
    // The gain shares the live id, so it is read too.
    EXPECT_EQ(graph->nodes.size(), 1u);

    // Duplicate inputs: both are kept; an edge out of the id reads from the later one.
    auto inputs = GraphBuilder().mic("M", "one").mic("M", "two").speaker("S").edge("M", "S").validate();
    ASSERT_TRUE(inputs) << inputs.error().display();
    EXPECT_EQ(inputs->inputs.size(), 2u);

    // An input and an output under one id: the later role is the one edges see.
    EXPECT_EQ(GraphBuilder().speaker("D").mic("D").gain("G").edge("G", "D").error(),
              "invalid graph: edge points into input node \"D\"");
}

// ---- recordings: real folders and files ----

class RecordingValidationTest : public ::testing::Test {
protected:
    // The folder name joins the process id and the test's name, so tests running at the same time
    // in different processes do not see each other's files.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tessel-graph-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        existing_ = (dir_ / "taken.wav").string();
        // The temporary stream is closed at the end of this statement, so the file is on disk
        // before the test body starts.
        std::ofstream(existing_) << "x";
    }
    // Runs after a failed assertion too, so no folder is left behind for the next run.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Builds the smallest graph in which a recorder is live. Without the edge from the microphone
    // the recorder would be pruned and its data never checked.
    static GraphBuilder recorder(Json data) {
        return GraphBuilder().mic("A").node("R", "fileRecording", std::move(data)).edge("A", "R");
    }

    std::filesystem::path dir_;
    std::string existing_;
};

// The rows fix the order of the checks on a recorder: the data must decode, then the folder must
// exist, then the channel count must fit the format, and only then is an existing file refused.
TEST_F(RecordingValidationTest, Errors) {
    // The folder exists and the file does not, so a graph using this path can fail only for its
    // format or channels.
    const std::string fresh = (dir_ / "new.wav").string();
    const Json opus = {{"kind", "opus"}, {"bitrate", 64000}, {"application", "voip"}};
    // The first row has a bad folder and 0 channels, and the folder is reported. A later row has 9
    // channels and an existing file, and the channels are reported. The upper limit depends on the
    // format: 2 for opus and mp3, 8 for flac, 512 when no format is given. The NUL path is built
    // with an explicit length of 7, since the string would otherwise end at its first byte. A
    // folder given as the target counts as an existing file.
    const ErrorCase cases[] = {
        {"bare file name", recorder({{"filePath", "take.wav"}, {"channels", 0}}),
         "invalid graph: choose-file (node R): directory does not exist"},
        {"missing folder", recorder({{"filePath", (dir_ / "no" / "x.wav").string()}}),
         "invalid graph: choose-file (node R): directory does not exist"},
        {"NUL in path", recorder({{"filePath", dir_.string() + std::string("\0/x.wav", 7)}}),
         "invalid graph: choose-file (node R): directory does not exist"},
        {"opus 3 channels", recorder({{"filePath", fresh}, {"format", opus}, {"channels", 3}}),
         "invalid graph: recording node R asks for 3 channels; format allows 1..2"},
        {"0 channels", recorder({{"filePath", fresh}, {"channels", 0}}),
         "invalid graph: recording node R asks for 0 channels; format allows 1..512"},
        {"mp3 3 channels", recorder({{"filePath", fresh}, {"format", {{"kind", "mp3"}, {"bitrateKbps", 192}}}, {"channels", 3}}),
         "invalid graph: recording node R asks for 3 channels; format allows 1..2"},
        {"existing file", recorder({{"filePath", existing_}}), "invalid graph: choose-file (node R): file already exists"},
        {"channels come before the existing file", recorder({{"filePath", existing_}, {"channels", 9}, {"format", {{"kind", "flac"}, {"bitDepth", "i16"}, {"compression", "fast"}}}}),
         "invalid graph: recording node R asks for 9 channels; format allows 1..8"},
        {"format null", recorder({{"filePath", fresh}, {"format", nullptr}}),
         "invalid graph: invalid FileRecording data: invalid type: null, expected internally tagged enum RecordingFormat"},
        {"folder as target", recorder({{"filePath", dir_.string()}}), "invalid graph: choose-file (node R): file already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.graph.error(), c.error);
    }
}

// Only a refusal the user mends by choosing another file names the recorder as a fact beside the text.
TEST_F(RecordingValidationTest, AnUnusableFileNamesItsRecorderBesideTheText) {
    const std::string fresh = (dir_ / "new.wav").string();
    // `node` is the recorder the error must name beside its text, or an empty string where
    // choosing another file would not help.
    const struct {
        const char* name;
        GraphBuilder graph;
        const char* node;
    } cases[] = {
        {"missing folder", recorder({{"filePath", (dir_ / "no" / "x.wav").string()}}), "R"},
        {"existing file", recorder({{"filePath", existing_}}), "R"},
        {"too many channels", recorder({{"filePath", fresh}, {"channels", 0}}), ""},
        {"no path", recorder({{"filePath", nullptr}}), ""},
        {"format null", recorder({{"filePath", fresh}, {"format", nullptr}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The builder's `error()` gives only the text, so this test validates the graph itself and
        // looks at the error object.
        auto graph = c.graph.validate();
        ASSERT_FALSE(graph);
        EXPECT_EQ(graph.error().choose_file_node_id(), c.node);
        // A refusal on these grounds must not be mistaken for a check that ran out of time.
        EXPECT_FALSE(graph.error().timed_out());
    }
}

// Paths that look unusual but point into an existing folder must pass, and 8 channels is the
// highest count flac allows.
TEST_F(RecordingValidationTest, AcceptedPaths) {
    const std::string paths[] = {
        (dir_ / "new.wav").string(),
        dir_.string() + "/sub/../new.wav",   // the parent "sub/.." is looked up as given
        dir_.string() + "//./new.wav",
    };
    // Must come before validation: the parent `sub/..` can only be looked up if `sub` exists.
    std::filesystem::create_directories(dir_ / "sub");
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto graph = recorder({{"filePath", path}, {"channels", 8}, {"format", {{"kind", "flac"}, {"bitDepth", "i16"}, {"compression", "best"}}}}).validate();
        ASSERT_TRUE(graph) << graph.error().display();
        // The sink holds the path exactly as it was given, with its `..` and doubled slashes. A
        // comparison of sinks therefore compares spellings and not the files they lead to.
        EXPECT_EQ(graph->outputs.at(0).sink,
                  (OutputSink{OutputSink::FileRecording{path, {RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Best}}, 8}}));
    }
    // The same file is refused without the flag, as the error table above shows.
    auto overwrite = recorder({{"filePath", existing_}, {"allowOverwrite", true}}).validate();
    ASSERT_TRUE(overwrite);
    // The recorder learns whether it may replace the file; the flag is not part of the sink's identity.
    const auto& sink = std::get<OutputSink::FileRecording>(overwrite->outputs.at(0).sink.value);
    EXPECT_TRUE(sink.allow_overwrite);
    OutputSink::FileRecording without = sink;
    // Flips just this one field in a copy, so the comparison that follows shows that equality
    // leaves it out.
    without.allow_overwrite = false;
    EXPECT_EQ(sink, without);
    // Nothing was created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new.wav"));
}

// When a graph is applied again while a recorder is running, that recorder's own file is already
// on disk. It must not count as a conflict, but the exception holds only for the same node id with
// an equal sink.
TEST_F(RecordingValidationTest, RunningRecorderOwnsItsFile) {
    const Json wav = {{"kind", "wav"}, {"bitDepth", "i24"}};
    // Two channels match what the recorder data below gets when it names no channel count. This is
    // why the first check can succeed without one.
    const OutputSink running_sink{OutputSink::FileRecording{existing_, {RecordingFormat::Wav{WavBitDepth::I24}}, 2}};
    const RunningRecorders running = {{"R", running_sink}};

    // `<ok>` is what the builder returns in place of an error text when the graph is valid.
    EXPECT_EQ(recorder({{"filePath", existing_}, {"format", wav}}).error(running), "<ok>");
    // One channel instead of two makes a different sink. It would need a new recording, so the
    // file on disk counts as taken again.
    EXPECT_EQ(recorder({{"filePath", existing_}, {"format", wav}, {"channels", 1}}).error(running),
              "invalid graph: choose-file (node R): file already exists");
    // The same path and channel count with another bit depth is also a different sink.
    EXPECT_EQ(recorder({{"filePath", existing_}, {"format", {{"kind", "wav"}, {"bitDepth", "i16"}}}}).error(running),
              "invalid graph: choose-file (node R): file already exists");
    // The same file under another node id is not that recorder's.
    const RunningRecorders other = {{"R2", running_sink}};
    // The data equals that of the accepted case. Only the key in the map of running recorders
    // differs, so the node finds no recorder of its own.
    EXPECT_EQ(recorder({{"filePath", existing_}, {"format", wav}}).error(other),
              "invalid graph: choose-file (node R): file already exists");
}

}  // namespace
}  // namespace tessel
