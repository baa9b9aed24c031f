// The device and system commands through the dispatcher on the virtual host: lists without repeated names,
// device_info's texts, volume read/set/watch with its events, applications and icons, path_exists, the capture
// permission and their log lines.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "core/log.h"
#include "platform/virtual/virtual_audio_host.h"

namespace tessel::commands {
namespace {

using nlohmann::json;
using Device = VirtualAudioHost::Device;

// Runs device commands against a virtual host that the test and the harness share, so a test can
// change devices, volume or processes and the next command sees the change. The starting devices
// cover the awkward cases: two inputs with one name, an input with no name, an input whose
// configuration fails, and one output.
class DeviceCommands : public ::testing::Test {
protected:
    // The two "Mic" inputs differ in rate and channels (48000 mono, 44100 stereo), so a
    // device_info answer shows which of them was picked.
    DeviceCommands() : host(std::make_shared<VirtualAudioHost>()), harness(std::nullopt, host) {
        log::set_console(false);
        host->add_device({DeviceKind::Input, "mic-1", "Mic", 48000, 1, SampleFormat::F32, 480, std::nullopt});
        host->add_device({DeviceKind::Input, "mic-2", "Mic", 44100, 2, SampleFormat::I16, 480, std::nullopt});
        host->add_device({DeviceKind::Input, "nameless", std::nullopt, 48000, 1, SampleFormat::F32, 480, std::nullopt});
        host->add_device({DeviceKind::Input, "broken", "Broken", 48000, 1, SampleFormat::F32, 480, DeviceError{"gone", 0}});
        host->add_device({DeviceKind::Output, "out", "Speakers", 44100, 2, SampleFormat::I16, 480, std::nullopt});
    }

    // Keeps the messages of one log target, in the order they were logged, so lines from other
    // modules can't upset an exact comparison. The log outlives a single test, so a test that
    // compares the whole list clears it first.
    std::vector<std::string> command_log() const {
        std::vector<std::string> out;
        for (const auto& entry : log::get_logs())
            if (entry.target == "qova_tessel_lib::commands") out.push_back(entry.message);
        return out;
    }

    // Must stay above harness: members are built in declaration order, and the harness takes this
    // pointer in its constructor.
    std::shared_ptr<VirtualAudioHost> host;
    test::CommandHarness harness;
};

TEST_F(DeviceCommands, ListsEachNameOnceAndFindsTheFirstDeviceOfAName) {
    log::clear_logs();
    // Four inputs give two entries: the second "Mic" is dropped as a repeat and the nameless one
    // is left out, while "Broken" is listed although its configuration can't be read. The id in
    // the answer is the device's name, not the host's own id such as "mic-1".
    EXPECT_EQ(harness.ok("list_input_devices"),
              json::parse(R"([{"id":"Mic","name":"Mic","kind":"input"},{"id":"Broken","name":"Broken","kind":"input"}])"));
    EXPECT_EQ(harness.ok("list_output_devices"), json::parse(R"([{"id":"Speakers","name":"Speakers","kind":"output"}])"));
    // The logged count is that of the answer, 2, not of the four inputs on the host.
    EXPECT_EQ(command_log(), (std::vector<std::string>{"input devices listed count=2", "output devices listed count=1"}));

    // 48000 and one channel are the values of mic-1, the first of the two added under this name.
    EXPECT_EQ(harness.call("device_info", json{{"kind", "input"}, {"name", "Mic"}}).json,
              R"({"sampleRate":48000,"channels":1,"sampleFormat":"f32"})");
    // The output was added as I16, yet the answer gives f32 as its sample format.
    EXPECT_EQ(harness.call("device_info", json{{"kind", "output"}, {"name", "Speakers"}}).json,
              R"({"sampleRate":44100,"channels":2,"sampleFormat":"f32"})");
    // Names match by exact case, and only among devices of the kind asked for: "Mic" exists as an
    // input but not as an output.
    EXPECT_EQ(harness.err("device_info", json{{"kind", "input"}, {"name", "mic"}}), "audio device error: device not found: mic");
    EXPECT_EQ(harness.err("device_info", json{{"kind", "output"}, {"name", "Mic"}}), "audio device error: device not found: Mic");
    EXPECT_EQ(harness.err("device_info", json{{"kind", "input"}, {"name", "Broken"}}),
              "audio device error: default config for Broken: gone");
    // A failure to list devices at all is reported as a host error, not a device error, and leaves
    // no "listed" line in the log.
    host->set_enumeration_error(DeviceError{"no server", 0});
    log::clear_logs();
    EXPECT_EQ(harness.err("list_input_devices"), "audio host error: no server");
    EXPECT_TRUE(command_log().empty());
}

TEST_F(DeviceCommands, VolumeIsReadSetAndWatchedWithOneEventPerChange) {
    // Reading the volume of an unknown device answers null, while setting or watching one is an
    // error, as checked further down.
    EXPECT_EQ(harness.ok("get_device_volume", json{{"kind", "output"}, {"name", "Nowhere"}}), json(nullptr));
    EXPECT_EQ(harness.call("get_device_volume", json{{"kind", "output"}, {"name", "Speakers"}}).json, R"({"scalar":1.0,"db":0.0})");
    // Setting 0 also mutes the device, and the volume then reads as -120.0 dB, a finite number
    // that JSON can carry.
    EXPECT_EQ(harness.ok("set_device_volume", json{{"kind", "output"}, {"name", "Speakers"}, {"scalar", 0}}), json(nullptr));
    EXPECT_TRUE(host->volume_state(DeviceKind::Output, "out").muted);
    EXPECT_EQ(harness.call("get_device_volume", json{{"kind", "output"}, {"name", "Speakers"}}).json, R"({"scalar":0.0,"db":-120.0})");
    // 1.5 is limited to 1.0, and a level above zero lifts the mute left by the step before.
    EXPECT_EQ(harness.ok("set_device_volume", json{{"kind", "output"}, {"name", "Speakers"}, {"scalar", 1.5}}), json(nullptr));
    EXPECT_FALSE(host->volume_state(DeviceKind::Output, "out").muted);
    EXPECT_EQ(host->volume_state(DeviceKind::Output, "out").scalar, 1.0f);
    EXPECT_EQ(harness.err("set_device_volume", json{{"kind", "input"}, {"name", "Nowhere"}, {"scalar", 0.5}}),
              "audio device error: device Nowhere has no settable Input volume");

    EXPECT_EQ(harness.err("watch_device_volume", json{{"kind", "output"}, {"name", "Nowhere"}}),
              "audio device error: device Nowhere reports no Output volume changes");
    const json speakers = {{"kind", "output"}, {"name", "Speakers"}};
    EXPECT_EQ(harness.ok("watch_device_volume", speakers), json(nullptr));
    // The second watch of the same device succeeds and is counted, so it takes two unwatch calls
    // to end it.
    EXPECT_EQ(harness.ok("watch_device_volume", speakers), json(nullptr));
    host->set_volume_state(DeviceKind::Output, "out", {0.25f, -12.0f, false, true, true, true});
    ASSERT_TRUE(harness.events->wait_for("audio://device_volume", 1));
    EXPECT_EQ(harness.events->named("audio://device_volume")[0].text,
              R"({"kind":"output","name":"Speakers","scalar":0.25,"db":-12.0})");
    // Watched twice, unwatched once: still watched.
    EXPECT_EQ(harness.ok("unwatch_device_volume", speakers), json(nullptr));
    host->set_volume_state(DeviceKind::Output, "out", {0.5f, -6.0f, false, true, true, true});
    // The 2 is the total since the test began: one event for the change to 0.25 and one for the
    // change to 0.5.
    ASSERT_TRUE(harness.events->wait_for("audio://device_volume", 2));
    EXPECT_EQ(harness.ok("unwatch_device_volume", speakers), json(nullptr));
    // One unwatch more than there were watches still answers null, and the count stays at 0
    // instead of falling below it.
    EXPECT_EQ(harness.ok("unwatch_device_volume", speakers), json(nullptr));
    EXPECT_EQ(harness.services.watches.watch_count(DeviceKind::Output, "Speakers"), 0u);
}

TEST_F(DeviceCommands, ApplicationsIconsPathsAndThePermissionAnswerWithTheirLogLines) {
    // The application's id and name both come from the file name of the executable, so
    // "/usr/bin/alpha" is listed as "alpha"; the icon is stored under the full path and still
    // found by that id.
    host->add_process(10, 1, "/usr/bin/alpha");
    host->add_session(AudioSession{10, false, std::nullopt});
    host->set_icon("/usr/bin/alpha", IconImage{1, 1, {1, 2, 3, 255}});
    log::clear_logs();
    EXPECT_EQ(harness.call("list_audio_applications").json, R"([{"bundleId":"alpha","name":"alpha"}])");
    EXPECT_EQ(harness.ok("get_app_icons", json{{"bundleIds", json::array()}}), json::object());
    // An id without an icon is left out of the answer instead of failing the call or appearing as
    // null. The two strings in braces form a JSON array here, not a key with its value.
    const json icons = harness.ok("get_app_icons", json{{"bundleIds", {"alpha", "unknown"}}});
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons["alpha"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);  // a PNG, no data-URL prefix
    EXPECT_EQ(harness.call("check_capture_permission").json, R"({"kind":"none","state":"unknown"})");
    // Each icon call logs two lines, even for an empty list: the number asked for, then the number
    // found. The second call asks for 2 and loads 1.
    EXPECT_EQ(command_log(), (std::vector<std::string>{"audio applications listed count=1", "loading app icons count=0",
                                                       "app icons loaded loaded=0", "loading app icons count=2",
                                                       "app icons loaded loaded=1",
                                                       "capture permission checked state=CapturePermission { kind: None, state: Unknown }"}));

    // An executable whose name is not UTF-8 is listed by its lossy name, and the rest of the list still answers.
    host->add_process(11, 1, "/opt/caf\xe9");
    host->add_session(AudioSession{11, false, std::nullopt});
    const auto listed = harness.call("list_audio_applications");
    ASSERT_TRUE(listed.ok) << listed.error_text();
    // The single byte e9 becomes U+FFFD, written as the bytes ef bf bd, in both fields.
    EXPECT_EQ(listed.json, "[{\"bundleId\":\"alpha\",\"name\":\"alpha\"},"
                           "{\"bundleId\":\"caf\xef\xbf\xbd\",\"name\":\"caf\xef\xbf\xbd\"}]");

    EXPECT_EQ(harness.ok("path_exists", json{{"path", "/"}}), json(true));
    EXPECT_EQ(harness.ok("path_exists", json{{"path", ""}}), json(false));
    EXPECT_EQ(harness.ok("path_exists", json{{"path", "/no/such/file"}}), json(false));
    // The length 3 is needed: built from the literal alone, the string would end at the zero byte
    // and become "/", which exists. The command must likewise see the whole text and answer false.
    EXPECT_EQ(harness.ok("path_exists", json{{"path", std::string("/\0x", 3)}}), json(false));
}

// The fixture passes no audio sender to the harness, yet the answer is about the device, so the
// missing device is what the caller gets to hear of.
TEST_F(DeviceCommands, ACueOnAMissingDeviceIsADeviceError) {
    EXPECT_EQ(harness.err("play_cue", json{{"deviceId", "Nowhere"}, {"muted", true}, {"gain", 1}, {"beep", false}}),
              "audio device error: device not found: Nowhere");
}

}  // namespace
}  // namespace tessel::commands
