// The pipeline scenarios on the virtual host: its clock runs at wall-clock pace on its own thread, the microphone
// plays a 440 Hz tone, "Speakers" runs at 48 kHz and "Headset" at 44.1 kHz.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/log.h"
#include "engine/graph_builder.h"
#include "engine/teardown.h"
#include "pipeline_scenarios.h"
#include "virtual_backend.h"
#include "wav_file.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

std::uint64_t last_recorded_frames(const RecordingEmitter& emitter) {
    auto events = emitter.named("audio://recorder_progress");
    return events.empty() ? 0 : events.back().payload["frames"].get<std::uint64_t>();
}

std::vector<std::string> lost_input_lines() {
    std::vector<std::string> out;
    for (const auto& entry : log::get_logs())
        if (entry.message.starts_with("recorder input lost")) out.push_back(entry.message);
    return out;
}

// The microphone's device goes away under a running recording (as when the audio server dies): the recorder keeps
// its take going with silence, logs once that its input is gone, and the file ends up complete and readable.
TEST_P(PipelineScenario, RecorderLogsOnceWhenItsInputIsGoneAndKeepsTheTake) {
    auto virtual_host = std::dynamic_pointer_cast<VirtualAudioHost>(backend->host());
    ASSERT_TRUE(virtual_host);
    log::clear_logs();
    const std::string take = temp_path("lost.wav");
    RuntimeGraph g;
    g.inputs = {mic("mic", backend->microphone())};
    g.outputs = {recorder("rec", take)};
    g.edges = {edge("mic", "rec")};
    ASSERT_TRUE(apply(g).ok());
    auto until = [](auto done) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; !done();) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    ASSERT_TRUE(until([&] { return last_recorded_frames(*emitter) > 24000; }));
    virtual_host->remove_device(DeviceKind::Input, backend->microphone());
    ASSERT_TRUE(until([&] { return !lost_input_lines().empty(); })) << "no report of the lost input";
    // The recording goes on well past the report, which is not repeated.
    const std::uint64_t at_report = last_recorded_frames(*emitter);
    ASSERT_TRUE(until([&] { return last_recorded_frames(*emitter) > at_report + 48000; }));
    teardown_pipeline(std::move(runtime));
    const auto lines = lost_input_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("recorder input lost node=rec source=")) << lines[0];
    const auto events = emitter->named("audio://recorder_progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload.dump().find("error"), std::string::npos) << events.back().payload.dump();
    const WavData wav = read_wav(take);
    EXPECT_EQ(wav.samples.size(), events.back().payload["frames"].get<std::size_t>() * 2);
    float loudest = 0.0f;
    for (float x : wav.samples) loudest = std::max(loudest, std::abs(x));
    EXPECT_GT(loudest, 0.3f) << "the tone before the loss is in the take";
}

INSTANTIATE_TEST_SUITE_P(Virtual, PipelineScenario,
                         ::testing::Values(BackendFactory{"virtual", [](std::string*) -> std::unique_ptr<PipelineBackend> {
                             return std::make_unique<VirtualBackend>();
                         }}),
                         backend_name);

}  // namespace
}  // namespace tessel::test
