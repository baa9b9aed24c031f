// A ten-second run on a virtual clock: a 44.1 kHz sine captured in 10 ms device blocks, planned through a node
// to a 48 kHz network-sender output on its own sink thread. The sine must keep its frequency and purity, and
// nothing may be lost, trimmed or invented on the way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "core/health_counters.h"
#include "engine/plan_fixtures.h"
#include "engine/rt/sink_workers.h"
#include "engine/virtual_pacer_clock.h"
#include "support/sine_analysis.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(ResampledRun, TenSecondsOfSineKeepTheirFrequencyWithoutXruns) {
    test::PlanHarness h;
    OutputSink::NetSender sender;
    sender.node_id = "tx";
    sender.channels = 1;
    h.graph = test::GraphBuilder().mic("mic").node("gain").output("tx", sender)
                  .edge("mic", "gain").edge("gain", "tx", {}, "ch1").graph;
    auto request = h.request("tx", 48000);
    request.input_rates["mic"] = 44100;
    auto built = plan_output_dag(std::move(request));
    ASSERT_TRUE(built);
    const SourceProbe probe = built->source_probes.at(0);
    ASSERT_EQ(h.producers.size(), 1u);
    SampleRingProducer capture = std::move(h.producers[0].second);
    SampleRingConsumer delivered = std::move(h.remote.sender_rings.at(0));

    constexpr double in_rate = 44100.0, freq = 1000.0;
    constexpr std::size_t device_block = 441;  // 10 ms
    std::uint64_t produced_frames = 0;
    std::vector<float> block(device_block * 2);
    auto produce_until = [&](std::uint64_t frames) {
        while (produced_frames + device_block <= frames) {
            for (std::size_t i = 0; i < device_block; ++i) {
                const float x = float(0.5 * std::sin(2 * std::numbers::pi * freq * double(produced_frames + i) / in_rate));
                block[2 * i] = block[2 * i + 1] = x;
            }
            ASSERT_EQ(capture.write(block.data(), block.size()), block.size());
            produced_frames += device_block;
        }
    };

    test::VirtualPacerClock clock;
    const auto start = clock.now();
    // The device runs this far ahead of the sink: past the floor the reader's steering holds (a block's input, a
    // chunk and 25 ms) and more than any one delivery could be (an eighth of the one-second ring), so that the
    // source plays from its first block.
    const auto lead = 250ms;
    produce_until(std::uint64_t(in_rate * 0.25));
    std::vector<float> output;
    output.reserve(48000 * 11);
    std::vector<float> drain(96000);
    std::atomic<bool> done{false};
    std::uint64_t staging_at_end = 0, tap_at_end = 0, xrun_at_end = 0, stalled_at_end = 0, trimmed_at_end = 0;
    clock.on_sleep = [&](PacerClock::time_point now) {
        const double t = std::chrono::duration<double>(now - start + lead).count();
        produce_until(std::uint64_t(t * in_rate));
        if (done.load()) return;  // past ten seconds: keep the source going, stop collecting
        const std::size_t n = delivered.read(drain.data(), drain.size());
        output.insert(output.end(), drain.begin(), drain.begin() + long(n));
        if (now - start >= 10s) {
            staging_at_end = pipeline_health.STAGING_OVERRUN_SAMPLES.load();
            tap_at_end = pipeline_health.TAP_RING_OVERRUN_SAMPLES.load();
            xrun_at_end = probe.xrun_samples->load();
            stalled_at_end = probe.stalled_samples->load();
            trimmed_at_end = probe.trimmed_samples->load();
            done.store(true);
        }
    };
    const auto staging_before = pipeline_health.STAGING_OVERRUN_SAMPLES.load();
    const auto tap_before = pipeline_health.TAP_RING_OVERRUN_SAMPLES.load();
    auto worker = open_netsender_output(std::move(built->plan), clock);
    ASSERT_TRUE(worker);
    while (!done.load()) std::this_thread::yield();
    worker->stop->store(true);
    worker->thread.join();

    // Counted when the ten seconds ended (the sink runs on until the test stops it).
    EXPECT_EQ(xrun_at_end, 0u);
    EXPECT_EQ(stalled_at_end, 0u);
    EXPECT_EQ(trimmed_at_end, 0u);
    EXPECT_EQ(staging_at_end, staging_before);
    EXPECT_EQ(tap_at_end, tap_before);
    EXPECT_NEAR(double(output.size()), 480000.0, 2 * 1024.0);
    std::span<const float> body(output.data() + 4800, output.size() - 9600);
    EXPECT_NEAR(test::zero_crossing_frequency(body, 48000.0), freq, 0.01);
    const auto fit = test::fit_sine(body, freq, 48000.0);
    EXPECT_NEAR(fit.amplitude, 0.5, 1e-3);
    EXPECT_LT(fit.thd_n_db, -90.0);
    std::printf("run: %zu samples, %.4f Hz, THD+N %.1f dB, consumed %llu\n", output.size(),
                test::zero_crossing_frequency(body, 48000.0), fit.thd_n_db,
                (unsigned long long)probe.consumed_samples->load());
}

}  // namespace
}  // namespace tessel
