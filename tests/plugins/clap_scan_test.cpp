// CLAP discovery on temporary folder trees: the search path order, the ".clap" match and walk rules, the
// "audio-effect" filter and descriptor fall-backs, and one warning per file that does not load.
#include "plugins/clap/clap_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/log.h"
#include "io/temp_dir.h"
#include "test_fx_library.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Answers lookups from the given map, so a search path test does not depend on the variables of
// the machine it runs on. A name missing from the map yields nullopt, which is a different case
// from a name set to the empty string.
ClapEnvironment env_of(std::map<std::string, std::string> vars, std::vector<std::string> system = {}) {
    ClapEnvironment env;
    // The map is captured by value because the lambda is stored in the returned environment and is
    // called after this function's parameters are gone.
    env.getenv = [vars](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.system_folders = std::move(system);
    return env;
}

// Filters the log by target and message prefix, so warnings from other parts do not count. It
// reads whatever the log holds at that moment; a test that counts the result has to clear the log
// just before its scan.
std::vector<std::string> load_warnings() {
    std::vector<std::string> out;
    for (const auto& e : log::get_logs())
        if (e.target == "qova_tessel_lib::audio::plugins::clap_backend" && e.message.rfind("clap: failed to load ", 0) == 0)
            out.push_back(e.message);
    return out;
}

// Each expected list must hold at least one folder, since the trace message takes its front().
TEST(ClapSearchPaths, ClapPathFirstThenHomeThenSystemFolders) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> system{"/usr/lib/clap", "/usr/local/lib/clap"};
    // The second case keeps the empty piece between the two colons as a folder of its own, and
    // keeps the relative "a" as written: "a::/b" gives "a", "" and "/b". An empty HOME, in
    // contrast, adds no folder, just like a HOME that is not set.
    const Case cases[] = {
        {{{"CLAP_PATH", "/a:/b"}, {"HOME", "/home/u"}},
         {"/a", "/b", "/home/u/.clap", "/usr/lib/clap", "/usr/local/lib/clap"}},
        {{{"CLAP_PATH", "a::/b"}}, {"a", "", "/b", "/usr/lib/clap", "/usr/local/lib/clap"}},
        {{{"HOME", ""}}, {"/usr/lib/clap", "/usr/local/lib/clap"}},
        {{}, {"/usr/lib/clap", "/usr/local/lib/clap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.front());
        EXPECT_EQ(clap_search_paths(env_of(c.vars, system)), c.expected);
    }
    // The process's own environment must list the same two system folders in the same order, so
    // this ties the table's literals to the real defaults.
    EXPECT_EQ(process_clap_environment().system_folders, system);
}

// One scan over a tree that mixes loadable files, files that fail and names that do not match; the
// counts below are all derived from this tree being walked twice.
TEST(ClapScan, WalksTreesInFolderOrderWithTheExtensionAndFeatureRules) {
    log::set_console(false);
    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root / "sub" / "deep");
    // A folder whose name ends in ".clap" is taken as a plug-in and not walked into: it gives a
    // load warning, and inner.clap, a good copy, does not show up in the results.
    fs::create_directories(root / "Bundle.clap");
    fs::copy_file(test::test_fx_path(), root / "fx.clap");
    // The extension match is case-sensitive, so this good copy is neither loaded nor warned about.
    fs::copy_file(test::test_fx_path(), root / "Synth.CLAP");
    fs::copy_file(test::test_fx_path(), root / "sub" / "deep" / "fx2.clap");
    fs::copy_file(test::test_fx_path(), root / "Bundle.clap" / "inner.clap");
    std::ofstream(root / "junk.clap") << "not a shared object";
    fs::create_directory_symlink(root, root / "sub" / "loop");  // a cycle must not recurse without end

    // The policy gets no folders at all, so a path accepted at the end of the test can only have
    // been let in by the scan.
    auto policy = std::make_shared<PluginPathPolicy>([] { return std::vector<std::string>{}; });
    // Root is named twice to show that a repeated folder is scanned again and not merged. The
    // missing folder between them is passed over without a warning, as the count of four further
    // down confirms.
    ClapFormatBackend backend(env_of({{"CLAP_PATH", root.string() + ":" + (tmp.path() / "missing").string() + ":" +
                                                        root.string()}}),
                              policy);
    EXPECT_EQ(backend.file_extension(), "clap");
    EXPECT_EQ(backend.format(), PluginFormat::Clap);
    // Drops earlier entries so that load_warnings() counts this scan alone.
    log::clear_logs();
    const auto found = backend.scan_all();

    // Each pass over root lists two files of seven effects each; the instrument is filtered out.
    ASSERT_EQ(found.size(), 28u);
    // Seven effects from each file, met in two passes, make 14 per path. The map comparison also
    // proves that no third path came back.
    std::map<std::string, int> per_file;
    for (const auto& d : found) ++per_file[d.path];
    EXPECT_EQ(per_file, (std::map<std::string, int>{{(root / "fx.clap").string(), 14},
                                                    {(root / "sub" / "deep" / "fx2.clap").string(), 14}}));
    // Indexes 0 to 13 must be the first pass and 14 to 27 the second. Had the results been grouped
    // by file, the first 14 would all carry one path and the set would hold one entry instead of
    // two.
    for (std::size_t pass = 0; pass < 2; ++pass) {
        std::set<std::string> files;
        for (std::size_t i = pass * 14; i < pass * 14 + 14; ++i) files.insert(found[i].path);
        EXPECT_EQ(files.size(), 2u) << "the second folder's results follow the first's";
    }
    // Two entries fail to load, Bundle.clap and junk.clap, and each is met once per pass: 2 x 2 =
    // 4.
    const auto warnings = load_warnings();
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& w) {
                                return w.rfind("clap: failed to load " + (root / "Bundle.clap").string() + ": ", 0) == 0;
                            }),
              2);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& w) {
                                return w.rfind("clap: failed to load " + (root / "junk.clap").string() + ": ", 0) == 0;
                            }),
              2);

    // This effect shows the fall-backs: its name becomes the plug-in id, while vendor and version
    // become empty strings. The uid joins format, path and id, so the same plug-in found in two
    // files gets two uids.
    const auto it = std::find_if(found.begin(), found.end(),
                                 [](const PluginDescriptor& d) { return d.plugin_id == "tessel.test.nameless"; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->name, "tessel.test.nameless");
    EXPECT_EQ(it->vendor, "");
    EXPECT_EQ(it->version, "");
    EXPECT_EQ(it->uid, "clap:" + it->path + ":tessel.test.nameless");
    const auto gain = std::find_if(found.begin(), found.end(),
                                   [](const PluginDescriptor& d) { return d.plugin_id == "tessel.test.gain"; });
    ASSERT_NE(gain, found.end());
    EXPECT_EQ(gain->name, "Test Gain");
    EXPECT_EQ(gain->vendor, "Qova Test");
    EXPECT_EQ(gain->version, "1.0.0");
    EXPECT_TRUE(std::none_of(found.begin(), found.end(),
                             [](const PluginDescriptor& d) { return d.plugin_id == "tessel.test.instrument"; }));

    // What the scan returned may be loaded; a file it did not return, outside every folder, may not.
    EXPECT_TRUE(policy->check((root / "fx.clap").string()));
    // Synth.CLAP is a copy of the same library, so the refusal comes from its absence in the
    // scan's results and not from its content.
    EXPECT_FALSE(policy->check((root / "Synth.CLAP").string()));
}

// The probe's counters are compared with values read beforehand, so loads made earlier in the
// process do not matter. Seven descriptors come out of a single init and deinit pair, which rules
// out a load per descriptor.
TEST(ClapScan, AFileIsLoadedAndReleasedOncePerScan) {
    const auto inits = test::probe_value(&test_fx_probe::entry_inits);
    const auto deinits = test::probe_value(&test_fx_probe::entry_deinits);
    const auto found = clap_scan_file(test::test_fx_path());
    EXPECT_EQ(found.size(), 7u);
    EXPECT_EQ(test::probe_value(&test_fx_probe::entry_inits), inits + 1);
    EXPECT_EQ(test::probe_value(&test_fx_probe::entry_deinits), deinits + 1);
}

// The table runs before anything is remembered as scanned, so acceptance there rests on the folder
// rule alone.
TEST(PluginPathPolicy, OnlyCanonicalAbsolutePathsInsideAFolderOrScanned) {
    test::TempDir tmp;
    const fs::path folder = tmp.path() / "plugins";
    fs::create_directories(folder / "a");
    fs::copy_file(test::test_fx_path(), folder / "a" / "x.clap");
    fs::copy_file(test::test_fx_path(), tmp.path() / "outside.clap");
    // The link lies inside the folder but points outside it. Its resolved path differs from the
    // given one, so it is refused as not canonical.
    fs::create_symlink(tmp.path() / "outside.clap", folder / "link.clap");
    // The empty folder entry must not match anything. Every string starts with the empty string,
    // so a plain prefix test would let outside.clap through.
    PluginPathPolicy policy([&] { return std::vector<std::string>{folder.string(), ""}; });
    struct Case {
        std::string path;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {(folder / "a" / "x.clap").string(), ""},
        {"x.clap", "the plug-in path is not absolute"},
        {(folder / "a" / "." / "x.clap").string(), "the plug-in path is not canonical"},
        {(folder / "a" / ".." / "a" / "x.clap").string(), "the plug-in path is not canonical"},
        {(folder / "link.clap").string(), "the plug-in path is not canonical"},
        {(tmp.path() / "outside.clap").string(), "the plug-in is neither a scanned plug-in nor inside a plug-in folder"},
        {(folder / "a" / "missing.clap").string(), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = policy.check(c.path);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            // Matches the start of the message only. The missing file lies inside the folder and
            // is still refused, with the system's own error text.
            EXPECT_EQ(r.error().rfind(c.refusal, 0), 0u) << r.error();
        }
    }
    // The very path refused in the table is accepted once it is remembered, with the folder list
    // unchanged.
    policy.remember_scanned((tmp.path() / "outside.clap").string());
    EXPECT_TRUE(policy.check((tmp.path() / "outside.clap").string()));
}

}  // namespace
}  // namespace tessel
