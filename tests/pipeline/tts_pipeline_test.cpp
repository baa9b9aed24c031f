// A speech feed through one running pipeline on the virtual host: the scripted speech service on 127.0.0.1 (TLS
// with a test CA) sends a 440 Hz tone as 24 kHz PCM in odd-sized messages, a tts node plays it into a recorder, and
// the recording holds the tone; the stream's status arrives with its keys in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "core/app_handle.h"
#include "core/log.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/graph_builder.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "net/remote_streams.h"
#include "net/tts/fake_tts_service.h"
#include "platform/virtual/virtual_audio_host.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "support/sine_analysis.h"
#include "wav_file.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace step = fake_tts;

TEST(TtsPipeline, RecorderHoldsTheServicesToneAndTheStatusFollows) {
    log::set_console(false);
    TestCertificates certificates;
    FakeTtsService service(certificates);
    // Six seconds of tone, paced in real time: every 40 ms two messages of 961 and 959 bytes (960 samples).
    const std::string pcm = pcm_tone(440.0, 0.5, 24000 * 6);
    FakeTtsScript script{step::SendText{R"({"op":"tts.ready","provider":"voice-co"})"}};
    for (std::size_t at = 0, k = 0; at + 1920 <= pcm.size(); at += 1920, ++k) {
        script.push_back(step::At{std::chrono::milliseconds(40 * k)});
        script.push_back(step::SendBinary{pcm.substr(at, 961)});
        script.push_back(step::SendBinary{pcm.substr(at + 961, 959)});
    }
    service.add_media_script(script);

    auto host = std::make_shared<VirtualAudioHost>();
    host->add_device({DeviceKind::Output, "Speakers", "Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
    host->set_default_device(DeviceKind::Output, "Speakers");
    host->start_clock();

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    {
        net::TtsRuntimeOptions tts_options;
        tts_options.transport.extra_ca_file = certificates.ca_file;
        net::RemoteStreams bridge(io.get_executor(), tts_options);
        auto emitter = std::make_shared<RecordingEmitter>();
        AppHandle app(emitter);
        net::TtsStreamTicket ticket;
        ticket.ws_url = service.media_url();
        ticket.ticket = "media-token";
        ticket.demand_ws_url = service.demand_url();
        ticket.demand_event_id = ticket.event_id = "ev-1";
        ticket.demand_ticket = "demand-token";
        ticket.demand_client_id = "client-1";
        ticket.language = "en";
        ticket.format = {"pcm_s16le", 24000, 1};
        ASSERT_TRUE(bridge.tts().init_tts_runtime(
            app, [ticket](std::string, std::string)
                     -> boost::asio::awaitable<Expected<net::TtsStreamTicket, net::TtsSessionError>> {
                co_return ticket;
            }));
        EnginePipelineServices services(host, &bridge);
        auto runtime = new_pipeline_runtime();
        const auto folder = std::filesystem::temp_directory_path() / ("tessel-tts-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const std::string take = (folder / "speech.wav").string();

        RuntimeGraph g;
        g.inputs = {RuntimeInput{"speech", InputSource{InputSource::Tts{"ev-1", "en"}}, 1.0f, true}};
        g.outputs = {recorder("rec", take, 1)};
        g.edges = {edge("speech", "rec")};
        ASSERT_TRUE(apply_runtime_graph(*runtime, g, app, services));

        // Until the service has sent its six seconds (paced in real time, so the recorder has taken most of them).
        ASSERT_TRUE(eventually([&] {
            const auto seen = service.media();
            return seen.size() == 1 && seen[0].script_done;
        }, 30s));
        const auto status = bridge.tts().find_tts_status("ev-1", "en");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, "streaming");
        EXPECT_EQ(status->provider, "voice-co");
        ASSERT_TRUE(status->first_media_to_source_dsp_ms);
        EXPECT_LT(*status->first_media_to_source_dsp_ms, 5000u);
        teardown_pipeline(std::move(runtime));

        // Every published status has the nine keys in order.
        for (const auto& e : emitter->named("audio://tts_status")) {
            std::vector<std::string> keys;
            const auto parsed = nlohmann::ordered_json::parse(e.text);
            for (const auto& [key, value] : parsed.items()) keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "language", "state", "provider", "message",
                                                      "firstMediaToSourceDspMs", "latestOutputJitterDepthMs",
                                                      "latestOutputJitterTargetMs", "aggregateOutputUnderruns"}));
        }

        const auto wav = read_wav(take);
        std::filesystem::remove_all(folder);
        ASSERT_EQ(wav.sample_rate, 48000u);
        ASSERT_GT(wav.samples.size(), 48000u * 9 / 2);
        // 100 ms windows over the middle of the speech: most hold the tone at its level (a loaded machine may cost a
        // window to a fade and a new priming).
        std::size_t clean = 0, windows = 0;
        for (std::size_t at = 48000; at + 4800 <= 48000 * 9 / 2; at += 4800) {
            const auto fit = fit_sine(std::span<const float>(wav.samples.data() + at, 4800), 440.0, 48000.0);
            ++windows;
            if (fit.amplitude > 0.48 && fit.amplitude < 0.52 && fit.thd_n_db < -50.0) ++clean;
        }
        EXPECT_GE(clean, windows * 7 / 10) << clean << " of " << windows << " windows hold the tone";
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    host->stop_clock();
}

}  // namespace
}  // namespace tessel::test
