// Virtual devices on a private PulseAudio server: applying a list creates an output and an input per device with
// its name and channels, applying again changes only what differs, an empty list removes them, and a name cannot
// smuggle module arguments in.
#include <gtest/gtest.h>

#include "platform/pulse/pulse_audio_host.h"
#include "platform/pulse/pulse_virtual_devices.h"
#include "io/device/find_device.h"
#include "support/pulse_server.h"
#include "support/real_component.h"

namespace tessel::test {
namespace {

// A listing that fails gives an empty vector, the same as a server without devices.
std::vector<std::string> names(AudioHost& host, DeviceKind kind) {
    std::vector<std::string> out;
    if (auto list = list_audio_devices(host, kind))
        for (const auto& device : *list) out.push_back(device.name);
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(PulseVirtualDevices, ApplyCreatesChangesAndRemovesDevices) {
    std::string why;
    auto server = PulseServer::start(&why);
    if (!server) { TESSEL_REAL_COMPONENT_MISSING(why); }
    auto host = make_pulse_audio_host();
    auto devices = make_pulse_virtual_devices();
    ASSERT_TRUE(devices->supported());

    // The second name holds both kinds of quotes and text that looks like a module argument. The
    // quotes are dropped, and the rest must stay part of the display name.
    ASSERT_TRUE(devices->apply({{"a", "Stream Mix", 2}, {"b", "Band \"Bus\" x' sink_name=evil", 6}}));
    auto outputs = names(*host, DeviceKind::Output);
    auto inputs = names(*host, DeviceKind::Input);
    EXPECT_TRUE(has(outputs, "Stream Mix")) << server->output("pactl list short sinks");
    EXPECT_TRUE(has(inputs, "Stream Mix")) << server->output("pactl list short sources");
    EXPECT_TRUE(has(outputs, "Band Bus x sink_name=evil"));
    auto band = find_device(*host, DeviceKind::Input, "Band Bus x sink_name=evil");
    ASSERT_TRUE(band);
    EXPECT_EQ(default_device_config(*host, *band, "band")->config.channels, 6);
    // The short list shows sink ids, not display names, so evil would appear there only if the
    // text had been taken as a real sink_name. grep exits with 1 when it counts 0, hence the ||
    // true.
    EXPECT_EQ(server->output("pactl list short sinks | grep -c evil || true"), "0\n");

    // Each line starts with the module's index, and a reloaded module gets a new one, so equal
    // text before and after shows that the device was left alone.
    const std::string modules_before = server->output("pactl list short modules | grep tessel_virtual_0");
    ASSERT_TRUE(devices->apply({{"a", "Stream Mix", 2}}));
    EXPECT_EQ(server->output("pactl list short modules | grep tessel_virtual_0"), modules_before) << "an unchanged device was reloaded";
    EXPECT_FALSE(has(names(*host, DeviceKind::Output), "Band Bus x sink_name=evil"));

    // PulseAudio allows at most 32 channels, so 33 must be refused.
    EXPECT_FALSE(devices->apply({{"c", "Too wide", 33}}));
    devices->uninstall();
    EXPECT_FALSE(has(names(*host, DeviceKind::Output), "Stream Mix"));
    EXPECT_FALSE(has(names(*host, DeviceKind::Input), "Stream Mix"));
    // Removal must be limited to the virtual devices; the daemon's own sink has to survive it.
    EXPECT_TRUE(has(names(*host, DeviceKind::Output), PulseServer::SINK_48K)) << "a device of the server was touched";
}

}  // namespace
}  // namespace tessel::test
