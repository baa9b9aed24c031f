// A real network path through one running pipeline on the virtual host: microphone -> network sender ->
// UDP on 127.0.0.1 -> network receiver -> recorder, in each codec; the recorded tone is measured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/app_handle.h"
#include "core/log.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/graph_builder.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "net/net_audio_frame.h"
#include "net/remote_streams.h"
#include "platform/virtual/virtual_audio_host.h"
#include "support/recording_emitter.h"
#include "support/sine_analysis.h"
#include "support/stall_probe.h"
#include "support/virtual_tone_host.h"
#include "net/net_test_support.h"
#include "wav_file.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

struct Codec {
    const char* name;
    NetCodec codec;
    double min_amplitude, max_amplitude, max_thd_n_db;

    // The test's name shows the codec, not the struct's bytes: those hold a pointer and padding that change from
    // run to run, and CTest's name for the test would change with them.
    friend void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.name; }
};

class NetLoopback : public ::testing::TestWithParam<Codec> {};

TEST_P(NetLoopback, RecordedToneCrossesTheNetwork) {
    log::set_console(false);
    const Codec c = GetParam();
    auto host = virtual_tone_host();
    host->start_clock();

    StallProbe machine;
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });
    {
        net::RemoteStreams bridge(io.get_executor());
        EnginePipelineServices services(host, &bridge);
        auto emitter = std::make_shared<RecordingEmitter>();
        AppHandle app(emitter);
        auto runtime = new_pipeline_runtime();
        const auto folder = std::filesystem::temp_directory_path() / ("tessel-net-loopback-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const std::string take = (folder / (std::string(c.name) + ".wav")).string();

        const std::uint16_t port = free_udp_port();
        RuntimeGraph g;
        g.inputs = {mic("mic", "Mic"), net_receiver("rx", port)};
        RuntimeOutput tx = net_sender("tx");
        auto& s = std::get<OutputSink::NetSender>(tx.sink.value);
        s.target = *parse_socket_address("127.0.0.1", port);
        s.channels = 1;
        s.codec = c.codec;
        s.opus_bitrate = 96000;
        g.outputs = {tx, recorder("rec", take, 1)};
        g.edges = {edge("mic", "tx", std::nullopt, "ch1"), edge("rx", "rec")};
        ASSERT_TRUE(apply_runtime_graph(*runtime, g, app, services));

        // Six seconds of frames through the receiver (the recorder keeps up in real time); the buffer grows out of
        // the underruns a loaded machine causes in the first seconds.
        const std::uint64_t frames_per_second = 48000 / net::net_codec_frame_samples(c.codec);
        ASSERT_TRUE([&] {
            const auto until = std::chrono::steady_clock::now() + 15s;
            while (std::chrono::steady_clock::now() < until) {
                const auto st = bridge.receivers().stats("rx");
                if (st && st->packets >= 6 * frames_per_second) return true;
                std::this_thread::sleep_for(20ms);
            }
            return false;
        }());
        const auto stats = bridge.receivers().stats("rx");
        EXPECT_EQ(stats->channels, 1u);
        EXPECT_GE(stats->buffer_ms, 40u);  // the target: 2880 samples to start with, then grown or shrunk
        EXPECT_EQ(stats->lost, 0u);
        EXPECT_GT(bridge.senders().stats("tx")->packets, 0u);
        teardown_pipeline(std::move(runtime));
        const auto ended = StallProbe::Clock::now();
        machine.stop();

        const auto wav = read_wav(take);
        std::filesystem::remove_all(folder);
        ASSERT_EQ(wav.sample_rate, 48000u);
        ASSERT_GT(wav.samples.size(), 48000u * 2);
        // The last two seconds in 100 ms windows: steady after priming and the drift ratio settling. A window is
        // judged only when no thread of the machine was held back in the second before it or during it (a stalled
        // network task costs a fade and a new priming, which is the machine's doing); of those, most must be clean.
        // The take ends about when the pipeline was torn down, which places each window on the wall clock.
        const auto at_sample = [&](std::size_t at) {
            return ended - std::chrono::nanoseconds((wav.samples.size() - at) * 1'000'000'000ull / 48000);
        };
        std::size_t clean = 0, judged = 0, windows = 0;
        for (std::size_t at = wav.samples.size() - 2 * 48000; at + 4800 <= wav.samples.size(); at += 4800) {
            ++windows;
            if (machine.stalled_between(at_sample(at) - 1s, at_sample(at + 4800) + 100ms)) continue;
            ++judged;
            const auto fit = fit_sine(std::span<const float>(wav.samples.data() + at, 4800), 440.0, 48000.0);
            if (fit.amplitude > c.min_amplitude && fit.amplitude < c.max_amplitude && fit.thd_n_db < c.max_thd_n_db)
                ++clean;
        }
        std::printf("%s: %zu of %zu judged windows (of %zu) hold the tone; %zu machine stalls; received %llu, lost "
                    "%llu, buffer %u ms\n",
                    c.name, clean, judged, windows, machine.stalls(), (unsigned long long)stats->packets,
                    (unsigned long long)stats->lost, stats->buffer_ms);
        EXPECT_GE(clean, judged * 7 / 10) << clean << " of " << judged << " judged windows hold the tone";
    }
    guard.reset();
    io.stop();
    io_thread.join();
    host->stop_clock();
}

INSTANTIATE_TEST_SUITE_P(Codecs, NetLoopback,
                         ::testing::Values(Codec{"pcm_f32", NetCodec::PcmF32, 0.49, 0.51, -60.0},
                                           Codec{"pcm_i16", NetCodec::PcmI16, 0.49, 0.51, -60.0},
                                           Codec{"opus", NetCodec::Opus, 0.45, 0.55, -25.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::test
