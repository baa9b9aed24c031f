// Checks the JSON of the device records: exact keys, their order, and null for unreadable or non-finite values.
#include "io/device/device_records.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tessel {
namespace {

TEST(DeviceRecords, WriteTheirKeysInOrder) {
    // Comparing the dumped text, not parsed values, fixes the order of the keys as well as their
    // contents.
    EXPECT_EQ(to_json(AudioDeviceInfo{"Speakers", "Speakers", DeviceKind::Output}).dump(),
              R"({"id":"Speakers","name":"Speakers","kind":"output"})");
    // Only the rate and channel count are given; "f32" comes from the record itself.
    EXPECT_EQ(to_json(DeviceFormat{44100, 2}).dump(), R"({"sampleRate":44100,"channels":2,"sampleFormat":"f32"})");
    EXPECT_EQ(to_json(check_capture_permission()).dump(), R"({"kind":"none","state":"unknown"})");
    EXPECT_EQ(to_json(CapturePermission{CapturePermissionKind::ScreenRecording, CapturePermissionState::Denied}).dump(),
              R"({"kind":"screenrecording","state":"denied"})");
}

TEST(DeviceRecords, VolumesWriteNullForUnreadableOrNonFiniteLevels) {
    // Whole numbers keep their ".0", so a level is always written as a decimal number in these
    // records.
    EXPECT_EQ(to_json(DeviceVolume{0.0f, -120.0f}).dump(), R"({"scalar":0.0,"db":-120.0})");
    // The float is written in its shortest form. Widened to double first, 0.3f would print as
    // 0.30000001192092896.
    EXPECT_EQ(to_json(DeviceVolume{0.3f, std::nullopt}).dump(), R"({"scalar":0.3,"db":null})");
    // JSON has no way to write infinity, so such a level becomes null, just like one that cannot
    // be read.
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

// The window's toolkit sets LC_NUMERIC to the user's locale at start; the records must read the same in each.
class DeviceRecordsInLocale : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The text returned by setlocale may be overwritten by the next call, so it is copied into
        // a string. This happens before any exit from SetUp, because TearDown runs even after a
        // skip and needs a name to restore.
        before_ = std::setlocale(LC_NUMERIC, nullptr);
        if (std::setlocale(LC_NUMERIC, GetParam())) return;
        // scripts/install-deps generates these locales; a machine without them cannot show the fault.
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << GetParam() << " is not generated";
        GTEST_SKIP() << GetParam() << " is not generated (scripts/install-deps makes it)";
    }
    void TearDown() override { std::setlocale(LC_NUMERIC, before_.c_str()); }

private:
    std::string before_;
};

// With a decimal comma, locale-dependent formatting would turn 0.37 into "0,37", which breaks the
// JSON.
TEST_P(DeviceRecordsInLocale, VolumesKeepTheirFractions) {
    EXPECT_EQ(to_json(DeviceVolume{0.37f, -25.9f}).dump(), R"({"scalar":0.37,"db":-25.9})");
    EXPECT_EQ(to_json(DeviceVolumeEvent{DeviceKind::Output, "Out", DeviceVolume{0.999f, -0.01f}}).dump(),
              R"({"kind":"output","name":"Out","scalar":0.999,"db":-0.01})");
    // Very small values take the exponent form, which also contains a decimal point and must not
    // change with the locale.
    EXPECT_EQ(to_json(DeviceVolume{1.5e-7f, std::nullopt}).dump(), R"({"scalar":1.5e-07,"db":null})");
}

// "C" is the reference case with a decimal point; the other three locales write a decimal comma.
INSTANTIATE_TEST_SUITE_P(Locales, DeviceRecordsInLocale,
                         testing::Values("C", "de_DE.UTF-8", "fr_FR.UTF-8", "tr_TR.UTF-8"));

}  // namespace
}  // namespace tessel
