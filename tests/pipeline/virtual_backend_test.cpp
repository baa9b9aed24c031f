// The pipeline scenarios on the virtual host: its clock runs at wall-clock pace on its own thread, the microphone
// plays a 440 Hz tone, "Speakers" runs at 48 kHz and "Headset" at 44.1 kHz.
#include <algorithm>
#include <functional>
#include <thread>
#include <cmath>
#include <numbers>

#include "core/log.h"
#include "engine/device_recovery.h"
#include "engine/graph_builder.h"
#include "engine/teardown.h"
#include "pipeline_scenarios.h"
#include "support/eventually.h"
#include "support/tone_analysis.h"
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

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return test::eventually(done, limit);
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
    const auto until = [](const std::function<bool()>& done) { return within(10s, done); };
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


std::vector<std::string> node_events(const RecordingEmitter& emitter, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& event : emitter.named(std::string(name))) out.push_back(event.payload.dump());
    return out;
}

// The loudest sample of each tenth of a second of one channel.
std::vector<float> tenth_peaks(const WavData& wav, int channel) {
    std::vector<float> out;
    const std::size_t tenth = wav.sample_rate / 10;
    const auto samples = channel_of(wav.samples, wav.channels, channel);
    for (std::size_t start = 0; start + tenth <= samples.size(); start += tenth) {
        float peak = 0.0f;
        for (std::size_t i = start; i < start + tenth; ++i) peak = std::max(peak, std::abs(samples[i]));
        out.push_back(peak);
    }
    return out;
}

// A microphone unplugged under a running recording: the microphone is marked failed and the page told, the recorder
// records silence and says so, nothing is reopened while the device is away; once it is listed again the audio
// thread's next look reopens it on its own broadcast (one new stream, no re-plan) and the take hears the tone again.
TEST_P(PipelineScenario, UnpluggedMicrophoneIsReopenedWhenItComesBackAndTheTakeHearsItAgain) {
    auto virtual_host = std::dynamic_pointer_cast<VirtualAudioHost>(backend->host());
    ASSERT_TRUE(virtual_host);
    const std::string take = temp_path("replug.wav");
    RuntimeGraph g;
    g.inputs = {mic("mic", backend->microphone())};
    g.outputs = {recorder("rec", take)};
    g.edges = {edge("mic", "rec")};
    ASSERT_TRUE(apply(g).ok());
    const auto recorder_thread = runtime->outputs.at("rec").worker.thread.get_id();
    ASSERT_TRUE(within(10s, [&] { return last_recorded_frames(*emitter) > 24000; }));

    virtual_host->remove_device(DeviceKind::Input, backend->microphone());
    ASSERT_TRUE(runtime->inputs.at("mic").source.failed->load());
    EXPECT_EQ(node_events(*emitter, "audio://node_error"),
              std::vector<std::string>{R"({"error":"input: device removed","nodeId":"mic"})"});
    const int built = host->streams_built.load();
    // Away: looked for, not found, nothing opened; the recorder is told once that it records silence.
    for (int look = 0; look < 3; ++look) recover_lost_devices(*runtime, app, *services);
    EXPECT_EQ(host->streams_built.load(), built);
    EXPECT_EQ(node_events(*emitter, "audio://node_error"),
              (std::vector<std::string>{R"({"error":"input: device removed","nodeId":"mic"})",
                                        R"({"error":"recording silence: input mic is lost","nodeId":"rec"})"}));
    EXPECT_TRUE(node_events(*emitter, "audio://node_recovered").empty());
    const std::uint64_t away_from = last_recorded_frames(*emitter);
    ASSERT_TRUE(within(10s, [&] { return last_recorded_frames(*emitter) > away_from + 24000; }));

    virtual_host->add_device({DeviceKind::Input, "Mic", "Mic", 48000, 1, SampleFormat::F32, 480, std::nullopt});
    recover_lost_devices(*runtime, app, *services);
    EXPECT_EQ(host->streams_built.load(), built + 1);
    EXPECT_EQ(host->streams_alive.load(), 1);
    EXPECT_FALSE(runtime->inputs.at("mic").source.failed->load());
    EXPECT_EQ(node_events(*emitter, "audio://node_recovered"),
              (std::vector<std::string>{R"({"nodeId":"mic"})", R"({"nodeId":"rec"})"}));
    EXPECT_EQ(runtime->outputs.at("rec").worker.thread.get_id(), recorder_thread) << "the recorder was not restarted";
    const std::uint64_t back_from = last_recorded_frames(*emitter);
    ASSERT_TRUE(within(10s, [&] { return last_recorded_frames(*emitter) > back_from + 48000; }));
    teardown_pipeline(std::move(runtime));

    // Tone, then silence while the microphone was away, then the tone again up to the end of the take.
    const auto peaks = tenth_peaks(read_wav(take), 0);
    ASSERT_GT(peaks.size(), 20u);
    const std::size_t away_tenth = away_from * 10 / 48000, back_tenth = back_from * 10 / 48000;
    EXPECT_GT(peaks[1], 0.4f);
    EXPECT_LT(peaks[away_tenth + 2], 0.01f) << "silence while the microphone is away";
    for (std::size_t t = back_tenth + 3; t + 1 < peaks.size(); ++t) EXPECT_GT(peaks[t], 0.4f) << "tenth " << t;
}

// A speaker whose device goes away is replaced once the device is back (and only then); the page hears both. A
// reconcile while it is away (the page's answer to the error, or an edit) keeps it waiting and the rest running.
TEST_P(PipelineScenario, UnpluggedSpeakerIsReopenedWhenItComesBack) {
    auto virtual_host = std::dynamic_pointer_cast<VirtualAudioHost>(backend->host());
    ASSERT_TRUE(virtual_host);
    RuntimeGraph g;
    g.inputs = {mic("mic", backend->microphone())};
    g.outputs = {speaker("spk", backend->speaker_b()), recorder("rec", temp_path("beside.wav"))};
    g.edges = {edge("mic", "spk"), edge("mic", "rec")};
    ASSERT_TRUE(apply(g).ok());
    const auto recorder_thread = runtime->outputs.at("rec").worker.thread.get_id();
    virtual_host->remove_device(DeviceKind::Output, backend->speaker_b());
    ASSERT_EQ(find_output_runtime(*runtime, "spk"), nullptr);
    EXPECT_EQ(node_events(*emitter, "audio://node_error"),
              std::vector<std::string>{R"({"error":"output: device removed","nodeId":"spk"})"});
    const int built = host->streams_built.load();
    recover_lost_devices(*runtime, app, *services);
    EXPECT_EQ(host->streams_built.load(), built);
    EXPECT_EQ(find_output_runtime(*runtime, "spk"), nullptr);

    // Reconciles while the device is away: the same graph, then an edit of the recorder's branch.
    ASSERT_TRUE(apply(g).ok());
    g.nodes = {gain("g", -6.0f)};
    g.edges = {edge("mic", "spk"), edge("mic", "g"), edge("g", "rec")};
    ASSERT_TRUE(apply(g).ok());
    EXPECT_EQ(runtime->outputs.at("rec").worker.thread.get_id(), recorder_thread);
    ASSERT_TRUE(runtime->outputs.contains("spk"));
    EXPECT_EQ(find_output_runtime(*runtime, "spk"), nullptr) << "still failed, waiting for its device";
    EXPECT_EQ(host->streams_built.load(), built);
    const std::uint64_t recording = last_recorded_frames(*emitter);
    EXPECT_TRUE(within(5s, [&] { return last_recorded_frames(*emitter) > recording + 4800; })) << "the recorder runs on";

    virtual_host->add_device({DeviceKind::Output, "Headset", "Headset", 44100, 2, SampleFormat::F32, 480, std::nullopt});
    recover_lost_devices(*runtime, app, *services);
    EXPECT_NE(find_output_runtime(*runtime, "spk"), nullptr);
    EXPECT_EQ(host->streams_built.load(), built + 1);
    EXPECT_EQ(host->streams_alive.load(), 2) << "the microphone's and the new speaker's";
    EXPECT_EQ(runtime->outputs.at("rec").worker.thread.get_id(), recorder_thread);
    EXPECT_EQ(node_events(*emitter, "audio://node_recovered"), std::vector<std::string>{R"({"nodeId":"spk"})"});
    EXPECT_TRUE(within(5s, [&] { return virtual_host->callbacks(backend->speaker_b()) > 10; }));
}

INSTANTIATE_TEST_SUITE_P(Virtual, PipelineScenario,
                         ::testing::Values(BackendFactory{"virtual", [](std::string*) -> std::unique_ptr<PipelineBackend> {
                             return std::make_unique<VirtualBackend>();
                         }}),
                         backend_name);

}  // namespace
}  // namespace tessel::test
