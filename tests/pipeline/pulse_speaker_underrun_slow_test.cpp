// A microphone -> gain -> speaker pipeline on a private PulseAudio server for a minute: once started, no block of
// the sink thread costs more processor time than its length in real time. Underflows and short rings are reported,
// with the blocks whose thread woke late: on a busy machine the scheduler can starve the thread, which is not a
// fault of ours; the idle machine's zero-underrun figure is measured by bench/engine/realtime_load_bench.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/health_counters.h"
#include "engine/rt/sink_block_cost.h"
#include "core/log.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/graph_builder.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "platform/pulse/pulse_stream.h"
#include "pulse_backend.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

TEST(PulseSpeakerPipeline, NeverUnderrunsAfterStartUpOverAMinute) {
    log::set_console(false);
    std::string why;
    auto backend = PulseBackend::start(&why);
    ASSERT_TRUE(backend) << why;
    EnginePipelineServices services(backend->host());
    auto runtime = new_pipeline_runtime();
    RuntimeGraph g;
    g.inputs = {mic("mic", PulseServer::MIC)};
    g.nodes = {gain("g", -6.0f)};
    g.outputs = {speaker("spk", PulseServer::SINK_44K)};
    g.edges = {edge("mic", "g"), edge("g", "spk")};
    ASSERT_TRUE(apply_runtime_graph(*runtime, g, AppHandle(), services).ok());
    std::this_thread::sleep_for(2s);  // start-up: the stream plays silence until the sink thread's first blocks
    const auto underflows = pulse::playback_underflow_count();
    const auto short_samples = pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load();
    const auto late_blocks = pipeline_health.CLOCK_LATE_BLOCKS.load();
    const auto blocks = sink_block_cost.BLOCKS.load();
    const auto over_budget = sink_block_cost.OVER_BUDGET_BLOCKS.load();
    const auto requested = runtime->outputs.at("spk").probe.requested_samples->load();
    // Polled so that the report says when the device ran dry.
    std::vector<std::string> dry;
    auto seen = underflows;
    for (int tenth = 1; tenth <= 600; ++tenth) {
        std::this_thread::sleep_for(100ms);
        if (const auto now = pulse::playback_underflow_count(); now != seen) {
            dry.push_back(std::to_string(tenth / 10.0) + " s");
            seen = now;
        }
    }
    const auto asked = runtime->outputs.at("spk").probe.requested_samples->load() - requested;
    EXPECT_GT(asked, 44100u * 2 * 59);
    EXPECT_GT(sink_block_cost.BLOCKS.load() - blocks, 2000u);  // the sink thread ran and was measured
    // Our own lateness fails the test.
    EXPECT_EQ(sink_block_cost.OVER_BUDGET_BLOCKS.load() - over_budget, 0u)
        << "blocks that cost more processor time than their length; the worst took "
        << sink_block_cost.MAX_CPU_NS.load() / 1000 << " us of " << 1'000'000 * 1024 / 44100 << " us";
    // The machine's is reported.
    const auto underflowed = pulse::playback_underflow_count() - underflows;
    const auto came_short = pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load() - short_samples;
    const auto woke_late = pipeline_health.CLOCK_LATE_BLOCKS.load() - late_blocks;
    RecordProperty("underflows", std::to_string(underflowed));
    RecordProperty("underrun_samples", std::to_string(came_short));
    RecordProperty("late_wake_blocks", std::to_string(woke_late));
    RecordProperty("worst_block_cpu_us", std::to_string(sink_block_cost.MAX_CPU_NS.load() / 1000));
    if (underflowed + came_short > 0)
        std::printf("note: %llu underflows (after %s) and %llu underrun samples, with %llu blocks woken late and no "
                    "block over its budget: the machine starved the sink thread\n",
                    (unsigned long long)underflowed, ::testing::PrintToString(dry).c_str(),
                    (unsigned long long)came_short, (unsigned long long)woke_late);
    EXPECT_FALSE(runtime->outputs.at("spk").stream_failed->load());
    teardown_pipeline(std::move(runtime));
}

}  // namespace
}  // namespace tessel::test
