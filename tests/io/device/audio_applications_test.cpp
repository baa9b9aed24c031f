// Checks the application listing (dedup, system sounds, ".exe" names, case-insensitive order) and the icon
// cache (alpha rule, PNG and Base64, cached failures, unknown ids) on the virtual host.
#include "io/device/audio_applications.h"
#include "io/device/icon_png.h"

#include "platform/virtual/virtual_audio_host.h"

#include <gtest/gtest.h>

#include <png.h>

namespace tessel {
namespace {

// A failed decode is recorded as a test failure, and an empty vector is returned so that the
// caller can carry on without reading a missing value.
std::vector<std::uint8_t> png_bytes(const std::string& text) {
    const Base64Decoded decoded = base64_decode(text);
    EXPECT_TRUE(decoded.bytes) << decoded.error;
    return decoded.bytes.value_or(std::vector<std::uint8_t>{});
}

// Decodes through libpng's simplified interface. The begin call fills in the width and height; the
// format must be set after it and before the buffer is sized, because PNG_IMAGE_SIZE depends on
// it. A 2 by 1 image in RGBA needs 8 bytes.
IconImage read_png(const std::vector<std::uint8_t>& bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()));
    png.format = PNG_FORMAT_RGBA;
    IconImage image{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
    EXPECT_TRUE(png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr));
    return image;
}

TEST(Base64, EncodesWithPaddingAndTheStandardAlphabet) {
    auto b64 = [](std::string s) { return base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); };
    EXPECT_EQ(b64(""), "");
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    // The bits of fb ff split into 62, 63 and 60, giving "+", "/" and "8". The first two are the
    // characters in which the standard alphabet differs from the URL one.
    EXPECT_EQ(b64("\xfb\xff"), "+/8=");
}

struct AppsFixture : ::testing::Test {
    VirtualAudioHost host;
    AudioApplicationCatalog catalog;
    void SetUp() override {
        // Processes 12 and 13 share one path and must become one row. Process 14 has a file name
        // that is nothing but the extension. Sessions 0 and 77 have no process registered, so they
        // have no path to be listed by.
        host.add_process(10, 1, "C:\\Program Files\\Gamma\\gamma.exe");
        host.add_process(11, 1, "/opt/beta/Beta.EXE");
        host.add_process(12, 1, "/usr/bin/alpha");
        host.add_process(13, 1, "/usr/bin/alpha");
        host.add_process(14, 1, "/usr/bin/.exe");
        host.add_session(AudioSession{10, false, std::nullopt});
        host.add_session(AudioSession{11, false, std::nullopt});
        host.add_session(AudioSession{99, true, std::nullopt});  // the system sounds
        host.add_session(AudioSession{12, false, std::string("alpha-icon")});
        host.add_session(AudioSession{13, false, std::nullopt});
        host.add_session(AudioSession{0, false, std::nullopt});
        host.add_session(AudioSession{14, false, std::nullopt});
        host.add_session(AudioSession{77, false, std::nullopt});  // no executable path
    }
};

TEST_F(AppsFixture, ListsEachProgramOnceOrderedByNameWithoutTheLowerCaseExe) {
    auto apps = catalog.enumerate(host);
    ASSERT_TRUE(apps);
    std::vector<std::string> rows;
    for (const auto& a : *apps) rows.push_back(a.bundle_id + "|" + a.name);
    // Only a lower-case ".exe" is cut from the name, while the id keeps it, so ".exe" ends up with
    // an empty name and sorts first. Plain byte order would put "Beta.EXE" ahead of "alpha".
    EXPECT_EQ(rows, (std::vector<std::string>{".exe|", "alpha|alpha", "Beta.EXE|Beta.EXE", "gamma.exe|gamma"}));
    EXPECT_EQ(to_json((*apps)[3]).dump(), R"({"bundleId":"gamma.exe","name":"gamma"})");

    host.set_sessions_error(DeviceError{"Access denied", 5});
    EXPECT_EQ(catalog.enumerate(host).error().display(), "audio host error: wasapi sessions: Access denied (5)");
}

TEST_F(AppsFixture, IconsAreEncodedOnceAndFailuresAndUnknownIdsBehaveAsCached) {
    // Every pixel here has alpha 0, which would make the icon invisible, so opaque output is
    // expected. The other image has an alpha of 128 and must keep it.
    IconImage transparent{2, 1, {255, 0, 0, 0, 0, 0, 255, 0}};
    IconImage with_alpha{1, 1, {1, 2, 3, 128}};
    host.set_icon("/usr/bin/alpha", transparent);
    host.set_icon("C:\\Program Files\\Gamma\\gamma.exe", with_alpha);

    // Ids are resolved through what an earlier enumerate() recorded. Before the first listing even
    // a valid id yields nothing, and the host is not asked.
    auto none = catalog.collect_icons(host, {"alpha"});
    EXPECT_TRUE(none.empty()) << "no listing has named it yet";
    EXPECT_EQ(host.icon_requests(), 0u);

    ASSERT_TRUE(catalog.enumerate(host));
    auto icons = catalog.collect_icons(host, {"alpha", "gamma.exe", "Beta.EXE", "unknown"});
    ASSERT_EQ(icons.size(), 2u);
    auto alpha = read_png(png_bytes(icons["alpha"]));
    EXPECT_EQ(alpha.width, 2u);
    EXPECT_EQ(alpha.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255})) << "made opaque";
    auto gamma = read_png(png_bytes(icons["gamma.exe"]));
    EXPECT_EQ(gamma.rgba, (std::vector<std::uint8_t>{1, 2, 3, 128})) << "alpha kept";
    // Three requests for four ids: "alpha" and "gamma.exe" succeed, "Beta.EXE" is tried and has no
    // icon, and "unknown" never reaches the host.
    EXPECT_EQ(host.icon_requests(), 3u);

    // The icon exists from now on, yet the remembered failure still applies. The unchanged request
    // count shows that "alpha" came from the cache as well.
    host.set_icon("/opt/beta/Beta.EXE", with_alpha);
    auto again = catalog.collect_icons(host, {"alpha", "Beta.EXE"});
    EXPECT_EQ(again.size(), 1u) << "a failed extraction is not retried";
    EXPECT_EQ(host.icon_requests(), 3u);
}

}  // namespace
}  // namespace tessel
