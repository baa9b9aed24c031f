// The virtual device commands in the driverless form (exact status JSON and texts; a refused apply stops nothing)
// and with a backend that supports them (the running pipeline is stopped and announced before the devices change).
#include <gtest/gtest.h>

#include "command_harness.h"
#include "io/device/virtual_device_backend.h"
#include "fake_audio_thread.h"

namespace tessel::commands {
namespace {

using nlohmann::json;
using test::CommandHarness;
using test::FakeAudioThread;

const json TWO_DEVICES = {{"devices", {{{"id", "a"}, {"name", "Mix A"}}, {{"id", "b"}, {"name", "Mix B"}, {"channels", 8}}}}};

TEST(VirtualDeviceCommands, DriverlessFormAnswersItsFixedTextsAndRefusesBeforeStoppingAnything) {
    FakeAudioThread audio;
    CommandHarness harness(audio.sender());  // the driverless backend unless a test hands it another
    EXPECT_EQ(harness.call("virtual_driver_status").json,
              R"({"installed":false,"installedVersion":null,"currentVersion":4,"needsUpdate":false})");
    EXPECT_EQ(harness.err("install_virtual_driver"), "virtual audio devices are not supported on Windows yet");
    EXPECT_EQ(harness.ok("uninstall_virtual_driver"), json(nullptr));
    EXPECT_EQ(harness.err("apply_virtual_devices", json{{"devices", json::array()}}),
              "virtual audio devices are not supported on Windows yet");
    EXPECT_EQ(audio.handled(), 0u) << "the pipeline was stopped for nothing";
    EXPECT_TRUE(harness.events->named("audio://state").empty());
    // An element without an id fails before anything happens.
    EXPECT_EQ(harness.err("apply_virtual_devices", json{{"devices", {{{"name", "x"}}}}}),
              "invalid args `devices` for command `apply_virtual_devices`: missing field `id`");
}

class RecordingDevices final : public VirtualDeviceBackend {
public:
    bool supported() const override { return true; }
    VirtualDriverStatus status() override { return {true, 4, 4, false}; }
    Expected<void, std::string> install() override { return {}; }
    void uninstall() override {}
    Expected<void, std::string> apply(const std::vector<VirtualDeviceConfig>& devices) override {
        applied = devices;
        if (refuse) return Unexpected(std::string("cannot create"));
        return {};
    }
    std::vector<VirtualDeviceConfig> applied;
    bool refuse = false;
};

TEST(VirtualDeviceCommands, ApplyStopsAndAnnouncesThenChangesTheDevicesWithTwoChannelsByDefault) {
    std::size_t stops = 0;
    FakeAudioThread audio([&](AudioCommand& command) {
        stops += std::holds_alternative<AudioCommand::Stop>(command.message);
        test::answer_idle(command);
    });
    RecordingDevices devices;
    CommandHarness harness({.audio = audio.sender(), .virtual_devices = &devices});
    EXPECT_EQ(harness.call("virtual_driver_status").json,
              R"({"installed":true,"installedVersion":4,"currentVersion":4,"needsUpdate":false})");
    EXPECT_EQ(harness.ok("apply_virtual_devices", TWO_DEVICES), json(nullptr));
    EXPECT_EQ(stops, 1u);
    ASSERT_EQ(harness.events->named("audio://state").size(), 1u);
    EXPECT_EQ(harness.events->named("audio://state")[0].text, R"({"kind":"stopped"})");
    EXPECT_EQ(devices.applied, (std::vector<VirtualDeviceConfig>{{"a", "Mix A", 2}, {"b", "Mix B", 8}}));

    devices.refuse = true;
    EXPECT_EQ(harness.err("apply_virtual_devices", TWO_DEVICES), "cannot create");
    EXPECT_EQ(harness.events->named("audio://state").size(), 2u);  // the stop was announced before the refusal
}

}  // namespace
}  // namespace tessel::commands
