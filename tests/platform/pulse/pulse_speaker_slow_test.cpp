// A sustained run of a speaker's render stream on a real sound server, fed block by block through the device
// pacer: after the start-up fill the device keeps finding audio in the ring.
#include "io/device/find_device.h"
#include "io/speaker/speaker_device.h"
#include "platform/pulse/pulse_audio_host.h"

#include "core/health_counters.h"
#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;

TEST(PulseSpeaker, DoesNotUnderrunOverASustainedRun) {
    std::string why;
    auto server = PulseServer::start(&why);
    ASSERT_TRUE(server) << why;
    auto host = make_pulse_audio_host();
    auto spec = open_cue_output(*host, PulseServer::SINK_48K);
    ASSERT_TRUE(spec) << spec.error().display();
    auto device = open_speaker_device(*host, "spk", *spec, 0, AppHandle());
    ASSERT_TRUE(device) << device.error().display();

    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        DevicePacer pacer(device->queued_frames, device->target_frames, device->sample_rate);
        std::vector<float> block(1024 * device->channels);
        double phase = 0.0;
        while (pacer.wait_device_room(stop)) {
            for (std::size_t i = 0; i < block.size(); i += device->channels) {
                const float v = 0.25f * float(std::sin(phase));
                phase += 2.0 * M_PI * 440.0 / 48000.0;
                for (std::size_t c = 0; c < device->channels; ++c) block[i + c] = v;
            }
            const std::size_t written =
                push_ring_samples(device->producer, block, pipeline_health.SPEAKER_RING_OVERRUN_SAMPLES);
            device->queued_frames->fetch_add(std::int64_t(written / device->channels));
        }
    });
    std::this_thread::sleep_for(1s);  // start-up fill
    const auto underruns = pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load();
    const auto requested = device->requested_samples->load();
    std::this_thread::sleep_for(10s);
    const auto missing = pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load() - underruns;
    const auto asked = device->requested_samples->load() - requested;
    stop = true;
    feeder.join();
    EXPECT_FALSE(device->stream_failed->load());
    EXPECT_GT(asked, 48000u * 2 * 9);  // about ten seconds of stereo at 48 kHz
    // The feeder runs at normal priority here; a loaded machine may starve it for a moment, but the pacing itself
    // must not lose audio: anything beyond scheduling hiccups (a hundredth of the run) is a fault.
    EXPECT_LE(missing, asked / 100) << missing << " of " << asked << " samples missing";
    pause_speaker_stream_on_teardown(*device->stream);
}

}  // namespace
}  // namespace tessel
