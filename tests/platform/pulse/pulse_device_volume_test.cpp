// Checks the device-volume watch against a real sound server: each pactl volume or mute change gives exactly one
// "audio://device_volume" event.
#include "io/device/device_volume.h"
#include "platform/pulse/pulse_audio_host.h"

#include "support/pulse_server.h"
#include "support/recording_emitter.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;

// Each step waits for the expected number of events and then a little longer, because the wait
// alone would also pass if duplicates followed.
TEST(PulseDeviceVolume, EachVolumeAndMuteChangeGivesExactlyOneEvent) {
    std::string why;
    auto server = PulseServer::start(&why);
    ASSERT_TRUE(server) << why;
    auto host = make_pulse_audio_host();
    auto emitter = std::make_shared<test::RecordingEmitter>();
    VolumeWatchRegistry registry(host);
    ASSERT_TRUE(registry.watch(AppHandle(emitter), DeviceKind::Output, PulseServer::SINK_48K));
    const std::string sink = PulseServer::SINK_48K_ID;

    ASSERT_EQ(server->run("pactl set-sink-volume " + sink + " 40%"), 0);
    ASSERT_TRUE(emitter->wait_for("audio://device_volume", 1, 10s));
    // A second event for the same change would arrive within this pause and make the count below
    // 2.
    std::this_thread::sleep_for(300ms);
    auto events = emitter->named("audio://device_volume");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NEAR(events[0].payload["scalar"].get<double>(), 0.4, 0.001);
    EXPECT_EQ(events[0].payload["name"], PulseServer::SINK_48K);

    ASSERT_EQ(server->run("pactl set-sink-mute " + sink + " 1"), 0);
    ASSERT_TRUE(emitter->wait_for("audio://device_volume", 2, 10s));
    std::this_thread::sleep_for(300ms);
    events = emitter->named("audio://device_volume");
    ASSERT_EQ(events.size(), 2u);
    // The JSON keys come out in alphabetical order, so the text can be compared whole. A muted
    // sink is reported as scalar 0 and -120 dB, although its volume setting is still 40%.
    EXPECT_EQ(events[1].payload.dump(), R"({"db":-120.0,"kind":"output","name":"Tessel Null 48k","scalar":0.0})");

    // 1.5 lies above full scale: the call succeeds and the volume reads back as 1.0, which is 0
    // dB, even though the sink was muted just before.
    EXPECT_TRUE(set_device_volume(*host, DeviceKind::Output, PulseServer::SINK_48K, 1.5f));
    EXPECT_EQ(get_device_volume(*host, DeviceKind::Output, PulseServer::SINK_48K), (DeviceVolume{1.0f, 0.0f}));
    registry.unwatch(DeviceKind::Output, PulseServer::SINK_48K);
}

}  // namespace
}  // namespace tessel
