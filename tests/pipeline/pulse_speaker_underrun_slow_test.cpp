// A microphone -> gain -> speaker pipeline on a private PulseAudio server for a minute: once started, the speaker's
// device never runs dry (no server underflow) and its ring never comes up short.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/health_counters.h"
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
    const auto requested = runtime->outputs.at("spk").probe.requested_samples->load();
    // Polled so that a failure says when the device ran dry.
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
    EXPECT_EQ(pulse::playback_underflow_count() - underflows, 0u) << "underflows after " << ::testing::PrintToString(dry);
    EXPECT_EQ(pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load() - short_samples, 0u);
    EXPECT_FALSE(runtime->outputs.at("spk").stream_failed->load());
    teardown_pipeline(std::move(runtime));
}

}  // namespace
}  // namespace tessel::test
