// The device commands against a private PulseAudio server's null devices: lists, volume set through the command and
// read back by pactl, a pactl change arriving as exactly one "audio://device_volume" event, and the application
// playing audio listed.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "core/log.h"
#include "platform/pulse/pulse_audio_host.h"
#include "support/pulse_server.h"
#include "support/real_component.h"

namespace tessel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(PulseDeviceCommands, ListVolumeWatchAndApplicationsOnNullDevices) {
    log::set_console(false);
    std::string why;
    auto server = PulseServer::start(&why);
    if (!server) { TESSEL_REAL_COMPONENT_MISSING(why); }
    auto host = make_pulse_audio_host();
    CommandHarness harness(std::nullopt, host);

    const json outputs = harness.ok("list_output_devices");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(),
                        json{{"id", PulseServer::SINK_48K}, {"kind", "output"}, {"name", PulseServer::SINK_48K}}),
              outputs.end())
        << outputs;
    EXPECT_EQ(harness.call("device_info", json{{"kind", "output"}, {"name", PulseServer::SINK_48K}}).json,
              R"({"sampleRate":48000,"channels":2,"sampleFormat":"f32"})");

    const json sink = {{"kind", "output"}, {"name", PulseServer::SINK_48K}};
    EXPECT_EQ(harness.ok("set_device_volume", json{{"kind", "output"}, {"name", PulseServer::SINK_48K}, {"scalar", 0.25}}),
              json(nullptr));
    EXPECT_NE(server->output(std::string("pactl get-sink-volume ") + PulseServer::SINK_48K_ID).find("25%"), std::string::npos);

    EXPECT_EQ(harness.ok("watch_device_volume", sink), json(nullptr));
    ASSERT_EQ(server->run(std::string("pactl set-sink-volume ") + PulseServer::SINK_48K_ID + " 50%"), 0);
    ASSERT_TRUE(harness.events->wait_until("audio://device_volume", [](const json& p) { return p.at("scalar") == 0.5; }))
        << "no event for the new volume";
    // The same reading again (a mute toggle that changes nothing audible to the reading is not another event).
    const std::size_t events = harness.events->named("audio://device_volume").size();
    ASSERT_EQ(server->run(std::string("pactl set-sink-volume ") + PulseServer::SINK_48K_ID + " 50%"), 0);
    ASSERT_EQ(server->run(std::string("pactl set-sink-volume ") + PulseServer::SINK_48K_ID + " 75%"), 0);
    ASSERT_TRUE(harness.events->wait_until("audio://device_volume", [](const json& p) { return p.at("scalar") == 0.75; }));
    EXPECT_EQ(harness.events->named("audio://device_volume").size(), events + 1);
    EXPECT_EQ(harness.ok("unwatch_device_volume", sink), json(nullptr));

    // A program playing on the default sink is listed by its executable's name.
    const pid_t player = server->spawn({"paplay", "--latency-msec=20", server->tone_file(440, 30)});
    bool listed = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!listed && std::chrono::steady_clock::now() < deadline) {
        // paplay is a link to pacat: the listing names the executable the link leads to.
        for (const auto& app : harness.ok("list_audio_applications"))
            listed = listed || app.at("bundleId") == "pacat" || app.at("bundleId") == "paplay";
        if (!listed) std::this_thread::sleep_for(50ms);
    }
    PulseServer::stop_process(player);
    EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace tessel::test
