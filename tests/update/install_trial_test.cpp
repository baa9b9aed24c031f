// The install layout's keeping and trial rules on a layout in a temporary folder whose programs are small shell
// scripts: an install never removes a version the user could still be running, a new version goes on trial, and a
// start of a version on trial watches it: one that ends, crashes or hangs before its main window is started again
// and after three starts "current" goes back to the good version, with a record for the next start's page; one
// that reaches its window is confirmed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "support/eventually.h"
#include "update/install_layout.h"
#include "update/install_trial.h"
#include "update/update_fixtures.h"

// A state names only what a case sets; the other members keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessel::update {
namespace {

namespace fs = std::filesystem;
using State = InstallLayout::State;

class InstallTrialTest : public ::testing::Test {
protected:
    test::TempFolder folder;
    fs::path root = fs::path(folder.path) / "install";
    InstallLayout layout{root};

    // versions/<version>/bin/qova-tessel running `body` (after it notes each start it was given the trial marker in).
    void add_version(const std::string& version, const std::string& body = "exit 0") {
        const fs::path program = root / "versions" / version / "bin/qova-tessel";
        fs::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\n"
                               << "[ \"$" << TRIAL_CHILD_ENV << "\" = 1 ] && echo \"$*\" >> '" << starts_file(version).string()
                               << "'\n"
                               << body << "\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    fs::path starts_file(const std::string& version) const { return fs::path(folder.path) / ("starts-" + version); }
    int starts_of(const std::string& version) const {
        std::ifstream in(starts_file(version));
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    void point_current(const std::string& version) { ASSERT_TRUE(layout.switch_current(version)); }
    std::vector<std::string> versions() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(root / "versions")) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // An unpacked tree of `version` beside the layout, as the updater hands it to install().
    fs::path unpacked(const std::string& version) {
        const fs::path tree = fs::path(folder.path) / ("unpacked-" + version);
        fs::create_directories(tree / "bin");
        std::ofstream(tree / "bin/qova-tessel") << test::version_program(version);
        fs::permissions(tree / "bin/qova-tessel", fs::perms::owner_all);
        return tree;
    }
    // Log lines that tell the rollback of 0.6.0 to 0.5.16.
    static int rollbacks_logged() {
        int count = 0;
        for (const auto& entry : log::get_logs())
            if (entry.message.rfind("update rolled back", 0) == 0 && entry.message.find("0.6.0") != std::string::npos &&
                entry.message.find("0.5.16") != std::string::npos)
                ++count;
        return count;
    }
    TrialWatch quick_watch() {
        TrialWatch watch;
        watch.arguments = {"--from-test"};
        watch.poll = std::chrono::milliseconds(5);
        watch.crash_log = (fs::path(folder.path) / "logs/crashes.jsonl").string();
        return watch;
    }
};

TEST_F(InstallTrialTest, AnInstallKeepsEveryVersionTheUserCouldStillBeRunning) {
    struct Case {
        const char* name;
        std::optional<std::string> current;
        State state;
        std::optional<std::string> running;
        std::vector<std::string> kept;  // besides the new 0.6.0
    } cases[] = {
        {"current missing: the running version and the good one stay", std::nullopt, {.good = "0.5.10"}, "0.5.16",
         {"0.5.10", "0.5.16"}},
        {"current missing, nothing known: the running version stays", std::nullopt, {}, "0.5.16", {"0.5.16"}},
        {"the one current names and the running one", "0.5.14", {.good = "0.5.14"}, "0.5.16", {"0.5.14", "0.5.16"}},
        {"a trial not yet confirmed: it and the good one", "0.5.16", {.good = "0.5.14", .trial = "0.5.16", .starts = 1},
         std::nullopt, {"0.5.14", "0.5.16"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        for (const char* version : {"0.5.10", "0.5.12", "0.5.14", "0.5.16"}) add_version(version);
        if (c.current) point_current(*c.current);
        ASSERT_TRUE(layout.write_state(c.state));
        auto installed = layout.install(unpacked("0.6.0"), "0.6.0", c.running);
        ASSERT_TRUE(installed) << installed.error().text;
        auto expected = c.kept;
        expected.push_back("0.6.0");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(versions(), expected);
        EXPECT_EQ(layout.current_version(), "0.6.0");
    }
}

TEST_F(InstallTrialTest, ANewVersionGoesOnTrialAgainstTheLastOneThatStarted) {
    add_version("0.5.16");
    // A first install has nothing to go back to: it is not on trial.
    ASSERT_TRUE(layout.install(unpacked("0.5.14"), "0.5.14"));
    EXPECT_EQ(layout.state(), State{});
    confirm_start(layout, "0.5.14");
    EXPECT_EQ(layout.state(), State{.good = "0.5.14"});

    ASSERT_TRUE(layout.install(unpacked("0.6.0"), "0.6.0", "0.5.14"));
    EXPECT_EQ(layout.state(), (State{.good = "0.5.14", .trial = "0.6.0"}));
    // Installed again before the trial ended: the one to go back to is still the one that started.
    ASSERT_TRUE(layout.install(unpacked("0.6.1"), "0.6.1"));
    EXPECT_EQ(layout.state(), (State{.good = "0.5.14", .trial = "0.6.1"}));
    // A restart while it is on trial runs the running program, whose start watches the trial's.
    EXPECT_EQ(program_to_restart(*layout.program_of("0.5.14")), *layout.program_of("0.5.14"));
    confirm_start(layout, "0.6.1");
    EXPECT_EQ(layout.state(), State{.good = "0.6.1"});
    EXPECT_EQ(program_to_restart(*layout.program_of("0.5.14")), root / "current/bin/qova-tessel");
    // A version that is not "current" confirms nothing.
    confirm_start(layout, "0.5.14");
    EXPECT_EQ(layout.state(), State{.good = "0.6.1"});
}

TEST_F(InstallTrialTest, AVersionThatDoesNotReachItsWindowIsRolledBackAfterThreeStarts) {
    struct Case {
        const char* name;
        std::string body;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"it ends at start", "exit 3", TRIAL_START_LIMIT},
        {"it crashes at start", "kill -SEGV $$", TRIAL_START_LIMIT},
        {"it hangs before its window", "exec sleep 30", std::chrono::milliseconds(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(fs::path(folder.path) / "logs");
        fs::remove(starts_file("0.6.0"));
        add_version("0.5.16");
        add_version("0.6.0", c.body);
        point_current("0.6.0");
        ASSERT_TRUE(layout.write_state({.good = "0.5.16", .trial = "0.6.0"}));
        auto watch = quick_watch();
        watch.start_limit = c.limit;
        log::clear_logs();

        const auto outcome = watch_trial_start(layout, "0.5.16", watch);
        EXPECT_EQ(rollbacks_logged(), 1);
        EXPECT_EQ(outcome.kind, TrialOutcome::RolledBack);
        EXPECT_EQ(outcome.program, root / "versions/0.5.16/bin/qova-tessel");
        EXPECT_EQ(starts_of("0.6.0"), TRIAL_STARTS);
        EXPECT_EQ(test::slurp(starts_file("0.6.0").string()), "--from-test\n--from-test\n--from-test\n");
        EXPECT_EQ(layout.current_version(), "0.5.16");
        EXPECT_EQ(layout.state(), (State{.good = "0.5.16", .rolled_back = "0.6.0"}));
        const auto record = nlohmann::json::parse(test::slurp(watch.crash_log));
        EXPECT_EQ(record["message"],
                  "Version 0.6.0 did not reach its main window in 3 starts, so Qova Tessel went back to version 0.5.16.");
        EXPECT_EQ(record["version"], "0.6.0");
        // The next start is the good version's own, and tells the rollback once.
        EXPECT_EQ(watch_trial_start(layout, "0.5.16", watch).kind, TrialOutcome::NoTrial);
        report_rollback(layout);
        EXPECT_EQ(layout.state(), State{.good = "0.5.16"});
        EXPECT_EQ(rollbacks_logged(), 2);
        report_rollback(layout);
        EXPECT_EQ(rollbacks_logged(), 2);
    }
}

TEST_F(InstallTrialTest, AVersionThatReachesItsWindowIsConfirmedAndRunsOn) {
    const fs::path pid = fs::path(folder.path) / "pid";
    add_version("0.5.16");
    add_version("0.6.0", "echo $$ > '" + pid.string() + "'; exec sleep 60");
    point_current("0.6.0");
    // The earlier starts failed: the one left is watched.
    ASSERT_TRUE(layout.write_state({.good = "0.5.16", .trial = "0.6.0", .starts = 2}));
    auto watched = std::async(std::launch::async, [&] { return watch_trial_start(layout, "0.6.0", quick_watch()); });
    ASSERT_TRUE(test::eventually([&] { return starts_of("0.6.0") == 1; }));
    EXPECT_EQ(layout.state(), (State{.good = "0.5.16", .trial = "0.6.0", .starts = 3}));
    // What the running program does once its main window is up.
    confirm_start(layout, "0.6.0");
    const auto outcome = watched.get();
    EXPECT_EQ(outcome.kind, TrialOutcome::Confirmed);
    EXPECT_EQ(layout.current_version(), "0.6.0");
    EXPECT_EQ(layout.state(), State{.good = "0.6.0"});
    // It ran on after the watch ended.
    ASSERT_TRUE(test::eventually([&] { return test::slurp(pid.string()).find('\n') != std::string::npos; }));
    const pid_t child = std::stoi(test::slurp(pid.string()));
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(InstallTrialTest, AStartIsATrialsOnlyForItsVersionOrTheGoodOne) {
    add_version("0.5.10");
    add_version("0.5.16");
    add_version("0.6.0", "exit 3");
    point_current("0.6.0");
    ASSERT_TRUE(layout.write_state({.good = "0.5.16", .trial = "0.6.0"}));
    EXPECT_EQ(watch_trial_start(layout, "0.5.10", quick_watch()).kind, TrialOutcome::NoTrial);
    // A trial that "current" no longer names is over.
    point_current("0.5.16");
    EXPECT_EQ(watch_trial_start(layout, "0.5.16", quick_watch()).kind, TrialOutcome::NoTrial);
    EXPECT_EQ(starts_of("0.6.0"), 0);
}

TEST_F(InstallTrialTest, TheStateFileIsReadWithinItsBounds) {
    fs::create_directories(root);
    struct Case {
        const char* name;
        std::string text;
        State state;
    } cases[] = {
        {"well formed", R"({"good":"0.5.16","trial":"0.6.0","starts":2})", {.good = "0.5.16", .trial = "0.6.0", .starts = 2}},
        {"not JSON", "{\"good\":", {}},
        {"a version that names no folder", R"({"good":"../..","trial":"0.6.0"})", {.trial = "0.6.0"}},
        {"starts out of range", R"({"good":"0.5.16","trial":"0.6.0","starts":-7})", {.good = "0.5.16", .trial = "0.6.0"}},
        {"starts without a trial", R"({"good":"0.5.16","starts":2})", {.good = "0.5.16"}},
        {"over 4096 bytes", R"({"good":"0.5.16","pad":")" + std::string(4096, 'x') + "\"}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(root / "install-state.json", std::ios::trunc) << c.text;
        EXPECT_EQ(layout.state(), c.state);
    }
}

TEST_F(InstallTrialTest, TheInstallersCopyIsInstalledThroughTheSameLayout) {
    const fs::path tree = unpacked("0.5.16");
    fs::create_directories(tree / "share");
    fs::create_symlink("../bin/qova-tessel", tree / "share/qova-tessel-program");
    auto installed = layout.install_copy(tree, "0.5.16", std::nullopt);
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ(*installed, root / "versions/0.5.16");
    EXPECT_EQ(layout.current_version(), "0.5.16");
    EXPECT_EQ(test::slurp((root / "current/bin/qova-tessel").string()), test::version_program("0.5.16"));
    EXPECT_EQ(fs::read_symlink(root / "current/share/qova-tessel-program"), "../bin/qova-tessel");
    EXPECT_TRUE(fs::exists(tree / "bin/qova-tessel"));  // the tree it was copied from stays
    // The same version again: nothing to copy, nothing replaced; no work folder is left.
    EXPECT_TRUE(layout.install_copy(tree, "0.5.16", std::nullopt));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"current", "install-state.json", "versions"}));
}

}  // namespace
}  // namespace tessel::update
