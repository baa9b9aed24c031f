// VST3 discovery against the test bundle copied into temporary trees: search folders, the walk (bundles are
// scanned, never walked), the choice of a bundle's binary and its error texts, the classes listed, the module
// cache's entry and exit calls, and class-id text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "plugins/plugin_registry.h"
#include "plugins/vst3/vst3_scanner.h"
#include "test_fx_library.h"
#include "test_vst3_library.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::tvst_value;

// Every test works in a folder tree of its own, so the scanner's view of the disk is exactly what
// the test put there. The log is cleared as well, which lets a test check the total number of
// entries.
class Vst3ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        log::clear_logs();
        // The process id keeps parallel runs apart and the test name keeps tests within one run
        // apart.
        root = fs::temp_directory_path() / ("vst3-scan-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before its TearDown may have left under the same name.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // A bundle folder holding copies of the test binary under the given names.
    fs::path bundle(const fs::path& at, std::initializer_list<std::string> binaries) {
        // Creates the missing parents too, so the bundle may sit in a folder that does not exist
        // yet. The names must be new in that folder, since copy_file throws on an existing target.
        const fs::path dir = at / "Contents" / "x86_64-linux";
        fs::create_directories(dir);
        for (const auto& b : binaries) fs::copy_file(test::test_vst3_binary(), dir / b);
        return at;
    }

    fs::path root;
};

TEST_F(Vst3ScanTest, SearchFoldersAreHomeThenSystemExistingOnesOnce) {
    fs::create_directories(root / "home" / ".vst3");
    fs::create_directories(root / "sys");
    Vst3Environment env;
    const std::string home = (root / "home").string();
    // Captures the path by value because env keeps the function.
    env.getenv = [home](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home;
        return std::nullopt;
    };
    // The first two entries are one folder spelled two ways: it is listed once, in the first
    // spelling. The third does not exist and is dropped.
    env.system_folders = {(root / "sys").string(), (root / "sys/").string(), (root / "missing").string()};
    EXPECT_EQ(vst3_search_paths(env), (std::vector<std::string>{home + "/.vst3", (root / "sys").string()}));
    // Without HOME there is no home entry at all, and the system folders are still searched.
    env.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(vst3_search_paths(env), (std::vector<std::string>{(root / "sys").string()}));
}

TEST_F(Vst3ScanTest, BundlesAreScannedAndOtherFoldersWalked) {
    bundle(root / "Foo.vst3", {"Foo.so"});
    // Lies one level down in an ordinary folder, so it is found only if the walk descends into
    // Bar.
    bundle(root / "Bar" / "Inner.vst3", {"Inner.so"});
    fs::copy_file(test::test_vst3_binary(), root / "Baz.VST3");  // the extension is case-sensitive
    std::vector<PluginDescriptor> found;
    scan_vst3_dir(root.string(), "vst3", found);
    std::vector<std::string> paths;
    for (const auto& d : found) paths.push_back(fs::path(d.path).filename().string());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(paths.begin(), paths.end());
    // Each bundle appears four times, once for every class the test binary lists. Baz.VST3 adds
    // nothing.
    EXPECT_EQ(paths, (std::vector<std::string>{"Foo.vst3", "Foo.vst3", "Foo.vst3", "Foo.vst3", "Inner.vst3",
                                               "Inner.vst3", "Inner.vst3", "Inner.vst3"}));
}

TEST_F(Vst3ScanTest, TheBundleBinaryAndItsErrors) {
    struct Case {
        std::string bundle_name;
        std::vector<std::string> binaries;
        std::string expected;  // a file name, or the error's ending
    };
    // A binary with the bundle's name wins over others, and a single binary is taken whatever it
    // is called. The bundle name is cut at its first dot: A.B.vst3 looks for A.so and passes over
    // A.B.so. Several binaries without a match are an error, as is an empty folder.
    const std::vector<Case> cases = {
        {"Comp.vst3", {"Comp.so", "Other.so"}, "Comp.so"},
        {"Solo.vst3", {"Other.so"}, "Other.so"},
        {"A.B.vst3", {"A.so", "A.B.so"}, "A.so"},
        {"Two.vst3", {"One.so", "Other.so"}, " holds several binaries and none matches the bundle name"},
        {"None.vst3", {}, " holds no loadable binary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle_name);
        const fs::path b = root / c.bundle_name;
        const fs::path dir = b / "Contents" / "x86_64-linux";
        fs::create_directories(dir);
        // The content is not a library: the choice goes by file names alone and loads nothing.
        for (const auto& name : c.binaries) std::ofstream(dir / name) << "x";
        const auto file = vst3_library_file(b.string());
        // A leading space marks an error ending, which follows the folder path directly; anything
        // else is a file name.
        if (c.expected.front() == ' ') {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error(), dir.string() + c.expected);
        } else {
            ASSERT_TRUE(file) << file.error();
            EXPECT_EQ(file.value(), (dir / c.expected).string());
        }
    }
    // The bundle itself is missing here. The error names the binary folder that was looked for,
    // followed by a reason the test leaves open.
    const auto missing = vst3_library_file((root / "Gone.vst3").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind((root / "Gone.vst3" / "Contents" / "x86_64-linux").string() + ": ", 0), 0u);
    // A plain file is its own binary.
    std::ofstream(root / "Single.vst3") << "x";
    EXPECT_EQ(vst3_library_file((root / "Single.vst3").string()).value(), (root / "Single.vst3").string());
}

TEST_F(Vst3ScanTest, EffectClassesAreListedWithTheirTexts) {
    const auto found = vst3_scan_file(test::test_vst3_bundle());
    const std::string path = test::test_vst3_bundle();
    // Stops the test on a wrong size, because the loop below indexes found by the expected list.
    // The order of the classes is therefore checked too.
    ASSERT_EQ(found.size(), 4u);
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {test::VST3_FX, "Test Fx", "Tessel Test Works"},  // empty class vendor: the factory's
        {test::VST3_COMBINED, "Test Fx Combined", "Other Vendor"},
        {test::VST3_STEREO, "Test Fx Stereo", "Tessel Test Works"},
        {test::VST3_REFUSER, "Test Fx Refuser", "Tessel Test Works"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [id, name, vendor] = expected[i];
        // The uid is format, path and class id joined by colons.
        EXPECT_EQ(found[i], (PluginDescriptor{"vst3:" + path + ":" + id, PluginFormat::Vst3, path, id, name, vendor,
                                              "1.2.3"}));
    }
}

TEST_F(Vst3ScanTest, AScanLoadsAndReleasesTheModuleUnlessSomeoneHoldsIt) {
    // The counts below hold only if nobody has the module loaded at this point; otherwise the
    // first scan would cause neither an entry nor an exit.
    const auto entries = tvst_value(&tvst_probe::module_entries);
    const auto exits = tvst_value(&tvst_probe::module_exits);
    ASSERT_EQ(vst3_scan_file(test::test_vst3_bundle()).size(), 4u);
    EXPECT_EQ(tvst_value(&tvst_probe::module_entries), entries + 1);
    EXPECT_EQ(tvst_value(&tvst_probe::module_exits), exits + 1);

    // Loads the module a second time, entries + 2. The scan and the second load that follow find
    // it in the cache, so neither count moves.
    auto held = load_vst3_module(test::test_vst3_bundle());
    ASSERT_TRUE(held) << held.error();
    ASSERT_EQ(vst3_scan_file(test::test_vst3_bundle()).size(), 4u);
    auto again = load_vst3_module(test::test_vst3_bundle());
    ASSERT_TRUE(again);
    // The cache hands out the same object, not a second module for the same path.
    EXPECT_EQ(again.value().get(), held.value().get());
    EXPECT_EQ(tvst_value(&tvst_probe::module_entries), entries + 2);
    EXPECT_EQ(tvst_value(&tvst_probe::module_exits), exits + 1);
    // Both owners must let go before the module exits, and together they cause one exit, not two.
    held.value().reset();
    again.value().reset();
    EXPECT_EQ(tvst_value(&tvst_probe::module_exits), exits + 2);
}

TEST_F(Vst3ScanTest, AModuleThatDoesNotLoadGivesOneWarningAndNothing) {
    const fs::path b = root / "Broken.vst3";
    fs::create_directories(b / "Contents" / "x86_64-linux");
    std::ofstream(b / "Contents" / "x86_64-linux" / "Broken.so") << "not an ELF file";
    EXPECT_TRUE(vst3_scan_file(b.string()).empty());
    const auto logs = log::get_logs();
    // Counts entries of every level, so any extra log line from the scan fails the test.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, log::Level::Warn);
    // The message names the bundle and then the library file inside it. The loader's own text
    // comes last and is not compared.
    EXPECT_EQ(logs[0].message.rfind("vst3: " + b.string() + ": " + (b / "Contents/x86_64-linux/Broken.so").string() +
                                        " failed to load: ",
                                    0),
              0u)
        << logs[0].message;
}

// The scan command's list: every CLAP plug-in before every VST3 one, whatever the folders are called.
TEST_F(Vst3ScanTest, AScanOfBothFormatsListsClapBeforeVst3) {
    // Named so that sorting by path would put the VST3 folder first. CLAP coming first then has to
    // be due to the format.
    fs::create_directories(root / "a-vst3");
    fs::create_directories(root / "z-clap");
    bundle(root / "a-vst3" / "Test.vst3", {"Test.so"});
    fs::copy_file(test::test_fx_path(), root / "z-clap" / "test_fx.clap");
    PluginHostingConfig config;
    const auto no_variables = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    config.clap_environment.getenv = no_variables;
    config.clap_environment.system_folders = {(root / "z-clap").string()};
    config.vst3_environment.getenv = no_variables;
    config.vst3_environment.system_folders = {(root / "a-vst3").string()};
    PluginRegistry registry(config);
    std::string formats;
    // Keeps the part of each uid before the first colon, giving a text such as "clap vst3 vst3 ".
    for (const auto& plugin : registry.scan_all_plugins()) formats += plugin.uid.substr(0, plugin.uid.find(':')) + " ";
    ASSERT_NE(formats.find("clap"), std::string::npos) << formats;
    // Needed before the comparison: a missing "vst3" would give npos, the largest value, and the
    // check below would pass.
    ASSERT_NE(formats.find("vst3"), std::string::npos) << formats;
    // The last clap before the first vst3 means the two groups do not mix.
    EXPECT_LT(formats.rfind("clap"), formats.find("vst3")) << formats;
}

TEST(Vst3ClassIdTest, TextFormAndParse) {
    std::uint8_t bytes[16];
    // Bytes 0 to 15 give the pairs 00 to 0F, so a swapped byte order would show in the text.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(format_vst3_class_id(bytes), "000102030405060708090A0B0C0D0E0F");
    // Lower-case digits are read as well, although the text form is written in upper case.
    const auto parsed = parse_vst3_class_id("000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::memcmp(parsed->data(), bytes, 16), 0);
    // A plus sign in the first place of a pair is accepted and adds nothing: "+F" is read as 0x0F.
    // In the second place, "F+", it is refused below.
    EXPECT_EQ(parse_vst3_class_id("+F0102030405060708090A0B0C0D0E0F").value()[0], 0x0F);
    // In order: 31 digits, 33 digits, a letter that is not a hex digit, and a sign in the second
    // place of a pair.
    for (const char* bad : {"000102030405060708090A0B0C0D0E0", "000102030405060708090A0B0C0D0E0F0",
                            "0G0102030405060708090A0B0C0D0E0F", "F+0102030405060708090A0B0C0D0E0F"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_vst3_class_id(bad));
    }
}

}  // namespace
}  // namespace tessel
