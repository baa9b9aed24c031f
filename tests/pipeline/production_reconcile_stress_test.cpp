// A thousand reconciles of a running pipeline sent through the audio thread's command channel, with the production
// services on the virtual host: value edits, inserted and removed effects, device switches, meters and a recorder
// that stays one take. Afterwards no stream, thread or speaker count may be left. Run it under the sanitizers too.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <thread>

#include <unistd.h>

#include "core/health_counters.h"
#include "core/log.h"
#include "engine/control/audio_request.h"
#include "engine/control/audio_thread.h"
#include "engine/graph_apply.h"
#include "graph/build_runtime_graph.h"
#include "graph/graph_spec.h"
#include "counting_services.h"
#include "pipeline_backend.h"
#include "platform/virtual/virtual_audio_host.h"
#include "wav_file.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json node(const std::string& id, const std::string& kind, json data) { return {{"id", id}, {"kind", kind}, {"data", std::move(data)}}; }
json link(const std::string& source, const std::string& target) {
    return {{"id", source + ">" + target}, {"source", source}, {"target", target}};
}

// The document the front-end would send for edit number i.
GraphSpec document(int i, const std::string& take) {
    json nodes = json::array(), edges = json::array();
    nodes.push_back(node("mic", "microphone", {{"deviceId", "Mic"}, {"volume", 1.0}}));
    nodes.push_back(node("m44", "microphone", {{"deviceId", i % 11 == 4 ? "Mic" : "Mic44"}}));
    nodes.push_back(node("g", "gain", {{"gainDb", double(i % 12) - 12.0}, {"bypassed", i % 2 == 0}}));
    nodes.push_back(node("spk", "speaker", {{"deviceId", i % 7 == 3 ? "Headset" : "Speakers"}}));
    nodes.push_back(node("rec", "fileRecording",
                         {{"filePath", take}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}}, {"allowOverwrite", true}, {"channels", 2}}));
    edges.push_back(link("mic", "g"));
    edges.push_back(link("g", "rec"));
    if (i % 3 == 1) {
        nodes.push_back(node("lim", "limiter", {{"ceilingDb", -1.0}, {"lookaheadMs", 5.0}, {"releaseMs", 50.0}}));
        edges.push_back(link("g", "lim"));
        edges.push_back(link("lim", "spk"));
    } else {
        edges.push_back(link("g", "spk"));
    }
    if (i % 5 == 2) {
        nodes.push_back(node("meter", "levelMeter", json::object()));
        edges.push_back(link("m44", "meter"));
    }
    auto spec = read_graph_spec(json{{"nodes", nodes}, {"edges", edges}});
    EXPECT_TRUE(spec.has_value());
    return spec ? std::move(*spec) : GraphSpec{};
}

TEST(ProductionReconcileStress, AThousandReconcilesThroughTheAudioThreadLeaveNothingBehind) {
    log::set_console(false);
    log::set_filter("warn");
    const std::string folder = (std::filesystem::temp_directory_path() / ("tessel-stress-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    const std::string take = folder + "/take.wav";

    auto virtual_host = std::make_shared<VirtualAudioHost>();
    virtual_host->add_device({DeviceKind::Input, "Mic", "Mic", 48000, 1, SampleFormat::F32, 480, std::nullopt});
    virtual_host->add_device({DeviceKind::Input, "Mic44", "Mic44", 44100, 2, SampleFormat::I16, 441, std::nullopt});
    virtual_host->add_device({DeviceKind::Output, "Speakers", "Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
    virtual_host->add_device({DeviceKind::Output, "Headset", "Headset", 44100, 2, SampleFormat::I16, 441, std::nullopt});
    virtual_host->set_input_signal("Mic", [](std::uint64_t frame, std::uint16_t) {
        return 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(frame) / 48000.0));
    });
    virtual_host->start_clock();
    auto host = std::make_shared<CountingHost>(virtual_host);
    EnginePipelineServices production(host);
    CountingServices services(production);
    const auto live_before = LIVE_SPEAKER_STREAMS.load();
    const std::size_t threads_before = process_thread_count();

    {
        AudioCommandSender sender = spawn_audio_thread(pipeline_ops(services));
        const std::size_t threads_idle = process_thread_count();
        auto first = build_runtime_graph(document(0, take), {});
        ASSERT_TRUE(first.has_value()) << first.error().display();
        ASSERT_TRUE(call_audio_thread_result(sender, [&](ReplySender<AudioResult> r) {
                        return AudioCommand{AudioCommand::Start{AppHandle(), "stress", *first, std::move(r)}};
                    }).ok());

        const auto begin = std::chrono::steady_clock::now();
        int failures = 0;
        for (int i = 1; i <= 1000; ++i) {
            // Edits come at about the pace of a sink's blocks (one block at 44.1 kHz is 23 ms), and never before the
            // sink threads have taken the plans of the edit before: the two-slot hand-over ring refuses a third
            // waiting plan, as it should, and a loaded machine may run a sink late.
            std::this_thread::sleep_for(24ms);
            const std::size_t plans_before = services.plans_so_far();
            auto result = call_audio_thread_result(sender, [&](ReplySender<AudioResult> r) {
                return AudioCommand{AudioCommand::Reconcile{AppHandle(), document(i, take), std::move(r)}};
            });
            if (!result.ok()) {
                ++failures;
                ADD_FAILURE() << "reconcile " << i << ": " << result.error().display();
                continue;
            }
            if (!services.wait_plans_running(plans_before, 10s)) ADD_FAILURE() << "reconcile " << i << ": a new plan never ran";
            // Live controls between edits, as the front-end sends them.
            (void)call_audio_thread_result(sender, [&](ReplySender<AudioResult> r) {
                return AudioCommand{AudioCommand::UpdateEffect{"g", read_effect_update(json{{"gainDb", -double(i % 20)}}), std::move(r)}};
            });
            (void)call_audio_thread_result(sender, [&](ReplySender<AudioResult> r) {
                return AudioCommand{AudioCommand::SetInputVolume{"mic", float(i % 4) * 0.25f, std::move(r)}};
            });
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        EXPECT_EQ(failures, 0);
        std::printf("1000 reconciles in %lld ms; plans built %d, threads started %d, inputs opened %d, speakers opened %d, "
                    "device streams built %d, recorder starts %d\n",
                    static_cast<long long>(elapsed.count()), services.plans_built.load(), services.threads_started.load(),
                    services.inputs_opened.load(), services.speakers_opened.load(), host->streams_built.load(),
                    services.recorder_starts[take]);
        // The recording stayed one take: its recorder was never restarted.
        EXPECT_EQ(services.recorder_starts[take], 1);
        EXPECT_TRUE(call_audio_thread_result(sender, [](ReplySender<AudioResult> r) {
                        return AudioCommand{AudioCommand::Stop{std::move(r)}};
                    }).ok());
        EXPECT_EQ(host->streams_alive.load(), 0);
        EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before);
        EXPECT_EQ(process_thread_count(), threads_idle);
    }
    // With its last sender gone the audio thread ends by itself; it must be gone before the process tears down.
    for (int i = 0; i < 200 && process_thread_count() > threads_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(process_thread_count(), threads_before);
    const WavData wav = read_wav(take);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_GT(wav.samples.size(), 48000u * 2 * 20);  // over twenty seconds in the one take
    virtual_host->stop_clock();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tessel::test
