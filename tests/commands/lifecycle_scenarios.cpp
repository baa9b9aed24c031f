// Lifecycle and control scenarios: start announces before it replies and the queries tell the truth, controls are
// heard in the meters or read back from the file player's progress, stop announces, refusals change nothing.
#include "lifecycle_scenarios.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "core/log.h"
#include "engine/control/audio_thread.h"
#include "engine/graph_apply.h"
#include "pipeline/wav_file.h"
#include "support/real_component.h"

namespace tessel::test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Whether a thread named "audio" runs in this process.
bool audio_thread_alive() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "audio") return true;
    }
    return false;
}

}  // namespace

void LifecycleScenario::SetUp() {
    log::set_console(false);
    std::string why;
    backend = GetParam().make(&why);
    if (!backend) { TESSEL_REAL_COMPONENT_MISSING(why); }
    folder = (std::filesystem::temp_directory_path() / ("tessel-lifecycle-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    services = std::make_unique<EnginePipelineServices>(backend->host());
    harness = std::make_unique<CommandHarness>(spawn_audio_thread(pipeline_ops(*services)), backend->host());
}

void LifecycleScenario::TearDown() {
    if (!harness) return;
    (void)harness->call("stop_pipeline");
    harness.reset();
    // The audio thread ends once its last sender is gone; the services it uses must outlive it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (audio_thread_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(audio_thread_alive()) << "the audio thread did not end";
    services.reset();
    backend.reset();
    std::filesystem::remove_all(folder);
}

json LifecycleScenario::metered_graph() const {
    return {{"nodes",
             {{{"id", "mic"}, {"kind", "microphone"}, {"data", {{"deviceId", backend->microphone()}}}},
              {{"id", "meter"}, {"kind", "levelMeter"}, {"data", json::object()}},
              {{"id", "spk"}, {"kind", "speaker"}, {"data", {{"deviceId", backend->speaker_at_48k()}}}}}},
            {"edges",
             {{{"id", "e1"}, {"source", "mic"}, {"sourceHandle", "ch1"}, {"target", "meter"}, {"targetHandle", "ch1"}},
              {{"id", "e2"}, {"source", "meter"}, {"target", "spk"}}}}};
}

namespace {

double first_peak(const json& payload) {
    const auto& peaks = payload.at("peaks");
    return peaks.empty() || peaks[0].is_null() ? 0.0 : peaks[0].get<double>();
}

}  // namespace

TEST_P(LifecycleScenario, StartAnnouncesBeforeReplyingQueriesTellTheTruthAndStopAnnounces) {
    const std::string id = "pipe \"one\"";
    auto started = harness->start("start_pipeline", json{{"pipelineId", id}, {"graph", metered_graph()}});
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    const auto reply = started.get();
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "null");
    // The event was emitted before the reply was sent.
    const auto states = harness->events->named("audio://state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].text, R"({"kind":"started","pipelineId":"pipe \"one\""})");

    EXPECT_EQ(harness->ok("is_pipeline_running"), json(true));
    EXPECT_EQ(harness->ok("active_pipeline_id"), json(id));
    const json latency = harness->ok("output_latency_ms");
    ASSERT_TRUE(latency.is_number_unsigned()) << latency;
    EXPECT_GT(latency.get<std::uint64_t>(), 0u);

    // The microphone's tone (amplitude 0.5) is heard louder once its volume is 2.5, stored unclamped.
    ASSERT_TRUE(harness->events->wait_until("audio://meter", [](const json& p) {
        return p.at("nodeId") == "meter" && first_peak(p) > 0.3;
    })) << "the tone never reached the meter";
    EXPECT_EQ(harness->ok("set_input_volume", json{{"nodeId", "mic"}, {"scalar", 2.5}}), json(nullptr));
    EXPECT_TRUE(harness->events->wait_until("audio://meter", [](const json& p) {
        return p.at("nodeId") == "meter" && first_peak(p) > 1.0;
    })) << "the louder tone never reached the meter";

    // A second start is refused and changes nothing.
    EXPECT_EQ(harness->err("start_pipeline", json{{"pipelineId", "other"}, {"graph", metered_graph()}}), "already running");
    EXPECT_EQ(harness->ok("active_pipeline_id"), json(id));
    EXPECT_EQ(harness->events->named("audio://state").size(), 1u);

    EXPECT_EQ(harness->ok("stop_pipeline"), json(nullptr));
    const auto after_stop = harness->events->named("audio://state");
    ASSERT_EQ(after_stop.size(), 2u);
    EXPECT_EQ(after_stop[1].text, R"({"kind":"stopped"})");
    EXPECT_EQ(harness->ok("is_pipeline_running"), json(false));
    EXPECT_EQ(harness->ok("active_pipeline_id"), json(nullptr));
    EXPECT_EQ(harness->ok("output_latency_ms"), json(0));
}

TEST_P(LifecycleScenario, IdleEngineAnswersControlsWithSuccessAndRefusesReconcile) {
    log::clear_logs();
    EXPECT_EQ(harness->ok("stop_pipeline"), json(nullptr));
    EXPECT_EQ(harness->events->named("audio://state").size(), 1u);
    std::vector<std::string> messages;
    for (const auto& entry : log::get_logs())
        if (entry.target == "qova_tessel_lib::commands") messages.push_back(entry.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"stopping pipeline", "pipeline stopped"}));

    EXPECT_EQ(harness->err("reconcile_pipeline", json{{"graph", metered_graph()}}), "not running");
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"update_effect", {{"nodeId", "g"}, {"data", {{"bypassed", true}}}}},
             {"seek_audio_file", {{"nodeId", "f"}, {"frame", -5}}},
             {"set_audio_file_loop", {{"nodeId", "f"}, {"enabled", true}}},
             {"set_audio_file_paused", {{"nodeId", "f"}, {"paused", true}}},
             {"set_input_volume", {{"nodeId", "mic"}, {"scalar", 1}}}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(harness->ok(name, args), json(nullptr));
    }
    // An invalid graph is refused before the audio thread is asked: no event, nothing runs.
    json graph = metered_graph();
    graph["nodes"][0]["data"] = json::object();
    const std::string error = harness->err("start_pipeline", json{{"pipelineId", "p"}, {"graph", graph}});
    EXPECT_EQ(error.rfind("invalid graph: ", 0), 0u) << error;
    EXPECT_EQ(harness->events->named("audio://state").size(), 1u);
    EXPECT_EQ(harness->ok("is_pipeline_running"), json(false));
}

TEST_P(LifecycleScenario, FileTransportControlsAreReadBackFromThePlayer) {
    // Two seconds of a 440 Hz tone at 48 kHz.
    const std::string path = folder + "/tone.wav";
    std::vector<float> samples(96000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    write_wav_i16(path, 48000, 1, samples);
    const json graph = {{"nodes",
                         {{{"id", "file"}, {"kind", "audioFile"}, {"data", {{"filePath", path}}}},
                          {{"id", "spk"}, {"kind", "speaker"}, {"data", {{"deviceId", backend->speaker_at_48k()}}}}}},
                        {"edges", {{{"id", "e"}, {"source", "file"}, {"target", "spk"}}}}};
    ASSERT_TRUE(harness->call("start_pipeline", json{{"pipelineId", "f"}, {"graph", graph}}).ok);
    auto& events = *harness->events;
    const auto progress = [](auto match) {
        return [match](const json& p) { return p.at("nodeId") == "file" && match(p); };
    };
    ASSERT_TRUE(events.wait_until("audio://audio_file_progress", progress([](const json& p) { return p.at("frames") > 4800; })));

    EXPECT_EQ(harness->ok("set_audio_file_paused", json{{"nodeId", "file"}, {"paused", true}}), json(nullptr));
    ASSERT_TRUE(events.wait_until("audio://audio_file_progress", progress([](const json& p) { return p.at("paused") == true; })));
    // A negative frame rewinds to the start; the player reports the seek.
    events.clear();
    EXPECT_EQ(harness->ok("seek_audio_file", json{{"nodeId", "file"}, {"frame", -5}}), json(nullptr));
    ASSERT_TRUE(events.wait_until("audio://audio_file_progress", progress([](const json& p) { return p.at("frames") == 0; })));

    // Looping: from near the end, the player wraps to the start instead of stopping.
    EXPECT_EQ(harness->ok("set_audio_file_loop", json{{"nodeId", "file"}, {"enabled", true}}), json(nullptr));
    EXPECT_EQ(harness->ok("seek_audio_file", json{{"nodeId", "file"}, {"frame", 96000 - 2400}}), json(nullptr));
    ASSERT_TRUE(events.wait_until("audio://audio_file_progress", progress([](const json& p) { return p.at("frames") >= 90000; })));
    events.clear();
    EXPECT_EQ(harness->ok("set_audio_file_paused", json{{"nodeId", "file"}, {"paused", false}}), json(nullptr));
    EXPECT_TRUE(events.wait_until("audio://audio_file_progress",
                                  progress([](const json& p) { return p.at("frames") < 48000 && p.at("paused") == false; })));
    for (const auto& e : events.named("audio://audio_file_progress")) EXPECT_EQ(e.payload().at("stopped"), false) << e.text;
}

}  // namespace tessel::test
