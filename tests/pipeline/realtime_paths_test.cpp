// The real-time paths the production services add: the recorder's plan source (adopt, pace, run) and the
// speaker's device pacer allocate nothing once running, a plan handed over mid-run included.
#include <gtest/gtest.h>

#include <cmath>

#include "core/health_counters.h"
#include "core/log.h"
#include "engine/rt/device_block_pacer.h"
#include "engine/graph_builder.h"
#include "engine/rt/mix_into.h"
#include "engine/pipeline_runtime.h"
#include "engine/plan/effect_node_builder.h"
#include "engine/plan/plan_output_dag.h"
#include "engine/rt/plan_recorder_source.h"
#include "engine/virtual_pacer_clock.h"
#include "engine/rt/wall_clock_pacer.h"
#include "support/alloc_counter.h"

namespace tessel::test {
namespace {

struct PlannedRecorder {
    ProcessingPlan plan;
    std::vector<std::pair<std::string, SampleRingProducer>> captures;
};

// mic -> g -> rec, planned by the production planner over the effects library at 48 kHz.
PlannedRecorder plan_recorder(EffectHandleRegistry& effects, const RuntimeGraph& graph) {
    LibraryEffectBuilder builder(effects);
    PlannedRecorder out;
    PlanRequest req;
    req.output_id = "rec";
    req.live = false;
    req.graph = &graph;
    req.input_rates = {{"mic", 48000}};
    req.input_channels = {{"mic", 1}};
    req.capture_producers = &out.captures;
    req.effects = &builder;
    req.input_gains = {{"mic", std::make_shared<std::atomic<float>>(1.0f)}};
    auto planned = plan_output_dag(std::move(req));
    EXPECT_TRUE(planned.has_value());
    if (planned) out.plan = std::move(planned->plan);
    out.plan.channels = 2;
    return out;
}

// A source queues "source online" once, at its first samples (the queue never allocates); nothing else may allocate.
TEST(RealtimePaths, RecorderSourceAllocatesNothingWhileRunningAndAdopting) {
    log::set_console(false);
    log::set_filter("warn");
    EffectHandleRegistry effects;
    RuntimeGraph graph;
    graph.inputs = {mic("mic", "Mic")};
    graph.nodes = {gain("g", -6.0f)};
    graph.outputs = {recorder("rec", "/unused.wav")};
    graph.edges = {edge("mic", "g"), edge("g", "rec")};
    auto first = plan_recorder(effects, graph);
    ASSERT_EQ(first.captures.size(), 1u);
    graph.nodes.push_back(gain("g2", 0.0f));
    graph.edges = {edge("mic", "g"), edge("g", "g2"), edge("g2", "rec")};
    auto second = plan_recorder(effects, graph);
    ASSERT_EQ(second.captures.size(), 1u);
    graph.nodes.pop_back();
    graph.edges = {edge("mic", "g"), edge("g", "rec")};
    auto third = plan_recorder(effects, graph);
    ASSERT_EQ(third.captures.size(), 1u);

    VirtualPacerClock clock;
    auto [inbox, feed] = open_output_runtime(std::move(first.plan));
    StopFlag stop = new_stop_flag();
    PlanRecorderSource source(std::move(inbox), stop, std::make_unique<WallClockPacer>(48000, RECORDER_LAG_PERIODS, clock));
    std::vector<float> block(2 * BLOCK_FRAMES), input(BLOCK_FRAMES);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * float(std::sin(0.05 * double(i)));
    auto feed_both = [&] {
        push_ring_samples(first.captures[0].second, input, pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES);
        push_ring_samples(second.captures[0].second, input, pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES);
        push_ring_samples(third.captures[0].second, input, pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES);
    };
    // Each plan's first block may size its buffers.
    feed_both();
    ASSERT_TRUE(source.next_block());
    source.fill_block(block);
    ASSERT_TRUE(hand_over_plan(feed, std::move(second.plan)));
    feed_both();
    ASSERT_TRUE(source.next_block());
    source.fill_block(block);

    // The first plan comes back to this (audio) thread to be freed; then a third plan is taken over.
    ASSERT_TRUE(hand_over_plan(feed, std::move(third.plan)));
    std::uint64_t allocations = 0;
    {
        AllocationScope scope;
        for (int i = 0; i < 50; ++i) {
            feed_both();
            ASSERT_TRUE(source.next_block());
            source.fill_block(block);
        }
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    stop->store(true);
    EXPECT_FALSE(source.next_block());
}

TEST(RealtimePaths, DevicePacerWaitsWithoutAllocating) {
    auto queued = std::make_shared<std::atomic<std::int64_t>>(0);
    auto target = std::make_shared<std::atomic<std::int64_t>>(3072);
    std::chrono::nanoseconds slept{0};
    DeviceBlockPacer pacer(DevicePacer(queued, target, 48000, [&](std::chrono::nanoseconds d) {
        slept += d;
        queued->fetch_sub(512);  // the device takes audio while the pacer sleeps
    }));
    std::atomic<bool> stop{false};
    std::uint64_t allocations = 0;
    {
        AllocationScope scope;
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(pacer.wait_next_block(stop));
            queued->fetch_add(1024);
        }
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(slept.count(), 0);
    EXPECT_EQ(pacer.sample_rate(), 48000u);
    stop = true;
    EXPECT_FALSE(pacer.wait_next_block(stop));
}

}  // namespace
}  // namespace tessel::test
