// The shell's other files and facts: the asset serving rule, the autostart entry, the window-state file, and the
// locale tag.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_folder.h"
#include "shell/asset_source.h"
#include "shell/autostart.h"
#include "shell/info_facilities.h"
#include "shell/window_state.h"
#include "support/tool_run.h"

namespace tessel::shell {
namespace {

using test::TempFolder;
using test::read_file;

// Each case checks the key, which names the file chosen, so a wrong fallback shows even where two
// files share a MIME type.
TEST(AssetServing, FallbackRules) {
    TempFolder dir;
    dir.write("/index.html", "INDEX");
    dir.write("/splash.html", "SPLASH");
    dir.write("/_app/a b.js", "JS");
    dir.write("/wiki/index.html", "WIKI");
    dir.write("/settings.html", "SETTINGS");
    auto source = make_directory_asset_source(dir.path);
    struct Case {
        const char* request;
        const char* key;
        const char* mime;
    };
    // Percent escapes are decoded before the lookup, so "/_app/a%20b.js" finds "/_app/a b.js".
    // "/settings" gains ".html", "/wiki/" gains "index.html", and a path that matches nothing, or
    // climbs out with ".." plain or encoded, gets the root page.
    const Case cases[] = {
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"/splash.html", "/splash.html", "text/html; charset=utf-8"},
        {"/_app/a%20b.js", "/_app/a b.js", "text/javascript; charset=utf-8"},
        {"/settings", "/settings.html", "text/html; charset=utf-8"},
        {"/wiki/", "/wiki/index.html", "text/html; charset=utf-8"},
        {"/pipelines/abc", "/index.html", "text/html; charset=utf-8"},
        {"/../../etc/passwd", "/index.html", "text/html; charset=utf-8"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto asset = source->serve(c.request);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->key, c.key);
        EXPECT_EQ(asset->mime_type, c.mime);
    }
    EXPECT_EQ(source->serve("/x")->body, "INDEX");
}

TEST(AssetServing, InlineScriptHashesMatchOpenssl) {
    const std::string script = "console.log('hi')";
    // The second script element has a src and no text of its own, so one hash is expected, taken
    // over exactly the text between the first pair of tags.
    auto hashes = inline_script_hashes("<p><script>" + script + "</script><script src=\"/a.js\"></script>");
    ASSERT_EQ(hashes.size(), 1u);
    TempFolder dir;
    dir.write("/s.js", script);
    // openssl works out the digest independently; base64 ends its output with a newline, which has
    // to go before comparing.
    std::string expected = test::command_output("openssl dgst -sha256 -binary '" + dir.path + "/s.js' | base64").out;
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(hashes[0], "'sha256-" + expected + "'");
}

TEST(Autostart, EntryValidatesAndToggles) {
    TempFolder dir;
    // The space in the program path forces the quoted Exec form checked below.
    Autostart autostart(dir.path + "/autostart", "/opt/qova tessel/qova-tessel", "Qova Tessel");
    EXPECT_FALSE(autostart.is_enabled());
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled());
    auto entry = autostart.desktop_entry();
    EXPECT_NE(entry.find("Exec=\"/opt/qova tessel/qova-tessel\"\n"), std::string::npos);
    // Where the validator is not installed this check is skipped and the test still passes.
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
        const auto check = test::run_tool("desktop-file-validate '" + autostart.file_path() + "'");
        EXPECT_EQ(check.status, 0) << check.out;
        // The validator can print hints and still exit with 0, so its output must be empty too.
        EXPECT_EQ(check.out, "");
    }
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_EQ(desktop_exec_quote("/usr/bin/qova-tessel"), "/usr/bin/qova-tessel");
    // The dollar sign gets one backslash from Exec quoting, doubled by the string escaping of the
    // entry file, and the percent sign doubles so that it starts no field code: /a/$x% is written
    // as "/a/\\$x%%".
    EXPECT_EQ(desktop_exec_quote("/a/$x%"), "\"/a/\\\\$x%%\"");
}

TEST(WindowState, RoundTripNeverTheSplash) {
    TempFolder dir;
    const std::string path = dir.path + "/" + WINDOW_STATE_FILE;
    {
        WindowStateFile file(path);
        EXPECT_FALSE(file.restore("main"));
        file.remember("main", {10, 20, 900, 700, true});
        file.remember("splash", {1, 1, 100, 100, false});
        ASSERT_TRUE(file.write());
    }
    // A second instance has only the file to go by, so the geometry must have reached the disk.
    WindowStateFile again(path);
    EXPECT_EQ(again.restore("main"), (WindowGeometry{10, 20, 900, 700, true}));
    EXPECT_FALSE(again.restore("splash"));
    // The temporary stream closes at the end of this statement, so the next line reads the
    // finished text.
    std::ofstream(path) << "{not json";
    EXPECT_FALSE(WindowStateFile(path).restore("main"));
}

// The encoding after the dot and the modifier after the at sign are dropped; C and POSIX name no
// language and give an empty tag.
TEST(OsFacts, LocaleTag) {
    EXPECT_EQ(locale_tag("en_US.UTF-8"), "en-US");
    EXPECT_EQ(locale_tag("de_DE@euro"), "de-DE");
    EXPECT_EQ(locale_tag("C"), "");
    EXPECT_EQ(locale_tag("POSIX"), "");
}

}  // namespace
}  // namespace tessel::shell
