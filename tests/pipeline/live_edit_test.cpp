// Live edits of a running pipeline on the virtual backend, heard as a listener hears them: the microphone's tone
// through a path that a reconcile re-wires (another gain node at the same or another level, an edge around the node)
// into the speaker, whose rendered output is judged by the tone's recurrence. Each switch of plan fades from the old
// path to the new one, so no switch is a break.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/log.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/graph_builder.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "support/sine_breaks.h"
#include "support/virtual_tone_host.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

constexpr double TONE_HZ = 440.0;
constexpr double TONE_AMPLITUDE = 0.5;
constexpr double RATE = 48000.0;

// One edit: the path the speaker hears after it, as nodes and edges from "mic" to "spk".
struct PathEdit {
    const char* name;
    std::vector<RuntimeEffectNode> nodes;
    std::vector<RuntimeEdge> edges;
    double level;  // the tone's amplitude on this path
};

struct EditCase {
    const char* name;
    PathEdit from, to;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class LiveEdit : public ::testing::TestWithParam<EditCase> {
protected:
    void SetUp() override {
        log::set_console(false);
        host = virtual_tone_host();
        host->start_clock();
        services = std::make_unique<EnginePipelineServices>(host);
        runtime = new_pipeline_runtime();
    }
    void TearDown() override {
        if (runtime) teardown_pipeline(std::move(runtime));
        host->stop_clock();
    }
    AudioResult apply(const PathEdit& path) {
        RuntimeGraph g;
        g.inputs = {mic("mic", "Mic")};
        g.outputs = {speaker("spk", "Speakers")};
        g.nodes = path.nodes;
        g.edges = path.edges;
        return apply_runtime_graph(*runtime, g, AppHandle(emitter), *services);
    }

    // Ends the pipeline and judges what "Speakers" rendered: its left channel has the tone, at `quietest` or more,
    // without a break from the moment it sounds. The tone's first 10 ms (it starts mid-cycle out of silence) and
    // the last block are not judged.
    void expect_speaker_whole(double quietest) {
        teardown_pipeline(std::move(runtime));
        const std::vector<float> rendered = host->take_rendered("Speakers");
        std::vector<float> left;
        for (std::size_t i = 0; i < rendered.size(); i += 2) left.push_back(rendered[i]);
        ASSERT_GT(left.size(), std::size_t(RATE));
        std::size_t onset = 0;
        while (onset < left.size() && std::abs(left[onset]) < 0.05f) ++onset;
        ASSERT_LT(onset, left.size() / 2) << "the speaker played no tone";
        const auto judged = std::span(left).first(left.size() - 1024);
        const auto breaks = sine_breaks(judged, RATE, TONE_HZ, quietest, onset + std::size_t(RATE / 100));
        EXPECT_EQ(breaks.count, 0u) << breaks.describe(RATE);
    }

    std::shared_ptr<VirtualAudioHost> host;
    std::unique_ptr<EnginePipelineServices> services;
    std::unique_ptr<PipelineRuntime> runtime;
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

// Ten switches back and forth, about 150 ms apart, while the speaker plays; its left channel has the tone without
// a break from the moment it sounds.
TEST_P(LiveEdit, SwitchingThePathIsNoBreak) {
    const EditCase c = GetParam();
    ASSERT_TRUE(apply(c.from).ok());
    std::this_thread::sleep_for(300ms);  // the speaker plays the first path
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(apply(i % 2 == 0 ? c.to : c.from).ok()) << "edit " << i;
        std::this_thread::sleep_for(150ms);
    }
    expect_speaker_whole(std::min(c.from.level, c.to.level));
}

// A second speaker joins the metered path and leaves again, ten times: the meter moves between the first speaker's
// plan and the monitor's (while two speakers share it the monitor meters it and both pass it on), and the first
// speaker hears no break from any of the moves; the meter's read-out comes back after every edit.
TEST_F(LiveEdit, ASecondSpeakerJoiningAMeteredPathIsNoBreak) {
    host->add_device({DeviceKind::Output, "Other", "Other", 48000, 2, SampleFormat::F32, 480, std::nullopt});
    RuntimeGraph alone;
    alone.inputs = {mic("mic", "Mic")};
    alone.outputs = {speaker("spk", "Speakers")};
    alone.nodes = {gain("g", 0.0f), level_meter("meter")};
    alone.edges = {edge("mic", "g"), edge("g", "meter"), edge("meter", "spk")};
    RuntimeGraph shared = alone;
    shared.outputs.push_back(speaker("other", "Other"));
    shared.edges.push_back(edge("meter", "other"));
    const auto apply_graph = [&](const RuntimeGraph& g) { return apply_runtime_graph(*runtime, g, AppHandle(emitter), *services); };
    ASSERT_TRUE(apply_graph(alone).ok());
    std::this_thread::sleep_for(300ms);  // the speaker plays the first path
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(apply_graph(i % 2 == 0 ? shared : alone).ok()) << "edit " << i;
        ParamCell& rms = runtime->effects.level_meters.at("meter")->rms[0];
        rms.store(0.0f);
        EXPECT_TRUE(eventually([&] { return rms.load() > 0.3f; }, 1s)) << "no read-out after edit " << i;
        std::this_thread::sleep_for(150ms);
    }
    expect_speaker_whole(TONE_AMPLITUDE);
}

const PathEdit THROUGH_A{"ThroughA", {gain("a", 0.0f)}, {edge("mic", "a"), edge("a", "spk")}, TONE_AMPLITUDE};
const PathEdit THROUGH_B{"ThroughB", {gain("b", 0.0f)}, {edge("mic", "b"), edge("b", "spk")}, TONE_AMPLITUDE};
const PathEdit THROUGH_B_HALF{"ThroughBHalf", {gain("b", -6.0206f)}, {edge("mic", "b"), edge("b", "spk")},
                              TONE_AMPLITUDE / 2};
const PathEdit AROUND_A{"AroundA", {gain("a", -6.0206f)}, {edge("mic", "spk")}, TONE_AMPLITUDE};
const PathEdit A_HALF{"AHalf", {gain("a", -6.0206f)}, {edge("mic", "a"), edge("a", "spk")}, TONE_AMPLITUDE / 2};

INSTANTIATE_TEST_SUITE_P(Paths, LiveEdit,
                         ::testing::Values(EditCase{"AnotherGainAtTheSameLevel", THROUGH_A, THROUGH_B},
                                           EditCase{"AnotherGainAtHalfTheLevel", THROUGH_A, THROUGH_B_HALF},
                                           EditCase{"AnEdgeAroundTheGain", A_HALF, AROUND_A}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::test
