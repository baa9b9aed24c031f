// Checks the JSON of the device records: exact keys, their order, and null for unreadable or non-finite values.
#include "io/device/device_records.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessel {
namespace {

TEST(DeviceRecords, WriteTheirKeysInOrder) {
    EXPECT_EQ(to_json(AudioDeviceInfo{"Speakers", "Speakers", DeviceKind::Output}).dump(),
              R"({"id":"Speakers","name":"Speakers","kind":"output"})");
    EXPECT_EQ(to_json(DeviceFormat{44100, 2}).dump(), R"({"sampleRate":44100,"channels":2,"sampleFormat":"f32"})");
    EXPECT_EQ(to_json(check_capture_permission()).dump(), R"({"kind":"none","state":"unknown"})");
    EXPECT_EQ(to_json(CapturePermission{CapturePermissionKind::ScreenRecording, CapturePermissionState::Denied}).dump(),
              R"({"kind":"screenrecording","state":"denied"})");
}

TEST(DeviceRecords, VolumesWriteNullForUnreadableOrNonFiniteLevels) {
    EXPECT_EQ(to_json(DeviceVolume{0.0f, -120.0f}).dump(), R"({"scalar":0.0,"db":-120.0})");
    EXPECT_EQ(to_json(DeviceVolume{0.3f, std::nullopt}).dump(), R"({"scalar":0.3,"db":null})");
    EXPECT_EQ(to_json(DeviceVolume{0.5f, -INFINITY}).dump(), R"({"scalar":0.5,"db":null})");
    EXPECT_EQ(to_json(DeviceVolumeEvent{DeviceKind::Input, "Mic", DeviceVolume{0.25f, -12.5f}}).dump(),
              R"({"kind":"input","name":"Mic","scalar":0.25,"db":-12.5})");
}

TEST(DeviceRecords, DeviceKindReadsOnlyTheExactLowerCaseTexts) {
    EXPECT_EQ(parse_device_kind("input"), DeviceKind::Input);
    EXPECT_EQ(parse_device_kind("output"), DeviceKind::Output);
    EXPECT_FALSE(parse_device_kind("Input"));
    EXPECT_FALSE(parse_device_kind("speaker"));
    EXPECT_EQ(device_kind_parse_error("Input"), "unknown variant `Input`, expected `input` or `output`");
    EXPECT_EQ(device_kind_debug(DeviceKind::Output), "Output");
}

}  // namespace
}  // namespace tessel
