// A long run of reconciles against a running pipeline through the audio thread: value-only edits, inserted and
// removed effects, device switches, meters and recorders coming and going. Afterwards nothing may be left running.
// Meant for the address-sanitizer build, where leaks and use-after-free show up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/health_counters.h"
#include "core/log.h"
#include "engine/control/pipeline_controls.h"
#include "engine/teardown.h"
#include "engine/graph_apply.h"
#include "engine/pipeline_runtime.h"
#include "engine/fake_pipeline_services.h"
#include "engine/graph_builder.h"

namespace tessel {
namespace {

using namespace test;

RuntimeGraph variant(int i) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic"), mic("m44", "Mic44")};
    g.nodes = {gain("g", static_cast<float>(i % 12) - 6.0f, i % 2 == 0)};
    g.outputs = {speaker("spk", i % 7 == 3 ? "Headset" : "Speakers"), recorder("rec", "/rec/take.wav")};
    g.edges = {edge("mic", "g"), edge("g", "rec")};
    if (i % 3 == 1) {
        g.nodes.push_back(limiter("lim", 5.0f));
        g.edges.push_back(edge("g", "lim"));
        g.edges.push_back(edge("lim", "spk"));
    } else {
        g.edges.push_back(edge("g", "spk"));
    }
    if (i % 5 == 2) {
        g.nodes.push_back(level_meter("meter"));
        g.edges.push_back(edge("m44", "meter"));
    }
    if (i % 11 == 4) g.inputs[1] = mic("m44", "Mic");
    return g;
}

TEST(ReconcileStress, AThousandReconcilesLeaveNothingBehind) {
    log::set_console(false);
    log::set_filter("warn");
    const auto live_before = LIVE_SPEAKER_STREAMS.load();
    FakePipelineServices svc;
    auto rt = new_pipeline_runtime();
    ASSERT_TRUE(apply_runtime_graph(*rt, variant(0), AppHandle(), svc).ok());

    const auto begin = std::chrono::steady_clock::now();
    int failures = 0;
    for (int i = 1; i <= 1000; ++i) {
        auto result = apply_runtime_graph(*rt, variant(i), AppHandle(), svc);
        if (!result.ok()) {
            ++failures;
            ADD_FAILURE() << "reconcile " << i << ": " << result.error().display();
            continue;
        }
        // Edits arrive no faster than sink threads run blocks: a sink that has not yet taken two waiting plans
        // refuses a third ("worker swap queue full"), as it should. Each sink runs two blocks between edits.
        for (const char* id : {"spk", "rec", "__monitor__"})
            if (svc.sink(id)) ASSERT_TRUE(svc.step_blocks(id, 2)) << "reconcile " << i << ": " << id;
        // Live controls between edits, as the front-end sends them.
        set_input_volume(*rt, "mic", static_cast<float>(i % 4) * 0.25f);
        EXPECT_EQ(count_outputs(*rt, OutputKind::Speaker), 1u);
        EXPECT_EQ(count_outputs(*rt, OutputKind::Recorder), 1u);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_EQ(failures, 0);
    std::printf("1000 reconciles in %lld ms; plans built %d, threads started %d, streams opened %d, recorder starts %d\n",
                static_cast<long long>(elapsed.count()), svc.plans_built.load(), svc.threads_started.load(),
                svc.streams_opened.load(), svc.recorder_starts["/rec/take.wav"]);
    // The recording stayed one take: its recorder was never restarted.
    EXPECT_EQ(svc.recorder_starts["/rec/take.wav"], 1);

    teardown_pipeline(std::move(rt));
    EXPECT_EQ(svc.live_threads.load(), 0);
    EXPECT_EQ(svc.open_streams.load(), 0);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before);
}

}  // namespace
}  // namespace tessel
