// The updater against loopback HTTPS servers of our own (a feed and an archive host, trusted through the test CA)
// with archives signed at test time by the minisign tool, installing into an install layout in a temporary folder
// whose running version is 0.5.16: a newer version is installed, byte for byte the signed archive, and "current"
// switched, the restart runs it and it reports its version; a slow link still completes; the running version
// offered is no update; every refusal (a genuinely signed archive of another version among them) leaves
// "current" and the installed files as they were and nothing of the attempt behind, and a killed attempt's work
// folder goes at the next.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include "update/install_layout.h"
#include "update/install_trial.h"
#include "update/update_service.h"
#include "update/update_feed.h"
#include "update/updater.h"
#include "support/failing_calls.h"
#include "support/tool_run.h"

// An offer names only what a case changes; the other members keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessel::update {
namespace {

namespace fs = std::filesystem;
using test::HttpsTestServer;
using test::MinisignKey;
using test::Offer;
using test::ServerReply;

// The path goes through a shell, so it is quoted; a temporary folder's name may hold characters
// the shell would read.
std::string run_program(const fs::path& program) {
    return test::command_output(test::shell_quote(program.string())).out;
}

// The tree an archive of `entries` holds below its top folder, in the form of test::snapshot.
std::set<std::string> tree_of(const std::vector<test::ArchiveEntry>& entries) {
    // Gives the expected side of a comparison with test::snapshot: "bin/" for a folder, "name =
    // content" for a file and "name -> target" for a link. A change to the form there has to be
    // made here too.
    std::set<std::string> out;
    for (const auto& entry : entries) {
        // Takes off the first part of the path: qova-tessel-0.6.0/bin/qova-tessel becomes
        // bin/qova-tessel, and the top folder itself becomes ".", which the next line skips.
        const fs::path inner = fs::path(entry.name).lexically_relative(fs::path(entry.name).begin()->string());
        if (inner.empty() || inner == ".") continue;
        // An archive need not list the folders its files lie in. release_tree has no entry for
        // share or share/applications, yet unpacking creates both, so the parents are added from
        // the file's path. The set absorbs repeats.
        for (fs::path parent = inner.parent_path(); !parent.empty(); parent = parent.parent_path())
            out.insert(parent.string() + "/");
        switch (entry.kind) {
            case test::ArchiveEntry::File: out.insert(inner.string() + " = " + entry.content); break;
            case test::ArchiveEntry::Link: out.insert(inner.string() + " -> " + entry.content); break;
            default: out.insert(inner.string() + "/"); break;
        }
    }
    return out;
}

// Runs the updater against the feed and install layout that the base fixture sets up. Finding and
// installing are separate steps with a new Updater for each, so the Release returned by check is
// what carries the offer from one to the other.
class UpdaterTest : public test::UpdateFeedTest {
protected:

    Expected<std::optional<Release>, UpdateError> check(const Offer& offer) {
        feed.serve(offer);
        return Updater(feed.config()).check();
    }

    // Ends in an error in three ways: the check failed, the check found nothing newer, or the
    // install was refused. The middle one is given a text of its own, so a test waiting for a
    // particular refusal cannot pass because no update was offered.
    Expected<void, UpdateError> check_and_install(const Offer& offer) {
        auto found = check(offer);
        if (!found) return Unexpected(found.error());
        if (!*found) return Unexpected(update_error("no update", "none"));
        // The first star opens the Expected and the second the optional; both were tested above.
        return Updater(feed.config()).download_and_install(**found, events);
    }

    // Reading the link's text shows that "current" was not switched, and comparing the whole
    // snapshot shows that no file was changed, added or lost.
    void expect_installed_unchanged() {
        EXPECT_EQ(fs::read_symlink(feed.root / "current"), "versions/0.5.16");
        EXPECT_EQ(test::snapshot(feed.root), feed.installed);  // no new version, no download or unpack folder left
    }

    // The callbacks are empty unless a test sets them, and installing works without them.
    DownloadEvents events;
};

// Follows a version through its whole life: installed, on trial, confirmed by its own start, and
// then itself replaced by a newer one.
TEST_F(UpdaterTest, InstallsANewerVersionSwitchesCurrentAndTheRestartRunsIt) {
    // The length is optional because a server need not announce one. This server does, so the
    // value is compared with the archive's size below.
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    int finished = 0;
    events.started = [&](std::optional<std::uint64_t> length) { announced = length; };
    events.progress = [&](std::uint64_t chunk) { received += chunk; };
    events.finished = [&] { ++finished; };
    auto installed = check_and_install({});
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ(fs::read_symlink(feed.root / "current"), "versions/0.6.0");
    // "current" is a link, so it is resolved first and the snapshot is taken of the version's own
    // folder.
    EXPECT_EQ(test::snapshot(fs::canonical(feed.root / "current")), tree_of(test::release_tree("0.6.0")));
    EXPECT_TRUE(fs::exists(feed.program()));  // kept for a rollback
    EXPECT_EQ(announced, feed.archive_bytes.size());
    // The chunks are sizes of single pieces, not running totals; their sum has to reach the
    // archive's size exactly.
    EXPECT_EQ(received, feed.archive_bytes.size());
    EXPECT_EQ(finished, 1);
    // On trial against 0.5.16, which the restart runs: its start watches the new version's.
    const InstallLayout layout(feed.root);
    EXPECT_EQ(layout.state(), (InstallLayout::State{.good = "0.5.16", .trial = "0.6.0"}));
    // While 0.6.0 is on trial the restart goes to the old program and not through "current". A new
    // version that cannot start is then still noticed by one that can.
    EXPECT_EQ(program_to_restart(feed.program()), feed.program());
    // Stands for the first good start of 0.6.0. It ends the trial, and from here on the restart
    // goes through "current".
    confirm_start(layout, "0.6.0");
    const fs::path restarted = program_to_restart(feed.program());
    EXPECT_EQ(restarted, feed.root / "current/bin/qova-tessel");
    // The installed program is really run, which shows that the path leads to an executable file
    // of the right version and not just to one that exists.
    EXPECT_EQ(run_program(restarted), "qova-tessel 0.6.0\n");
    EXPECT_EQ(fs::read_symlink(feed.root / "versions/0.6.0/share/qova-tessel-program"), "../bin/qova-tessel");

    // The next update keeps 0.6.0 (the version it replaces and the good one) and 0.5.16, the version this updater
    // runs.
    auto again = check_and_install({.version = "0.7.0-rc.1", .entries = test::release_tree("0.7.0-rc.1")});
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(fs::read_symlink(feed.root / "current"), "versions/0.7.0-rc.1");
    // Both folders have to survive the second install: 0.6.0 is the version to return to if the
    // trial fails, and 0.5.16 holds the program this updater was started from.
    EXPECT_TRUE(fs::exists(feed.root / "versions/0.6.0"));
    EXPECT_TRUE(fs::exists(feed.root / "versions/0.5.16"));
    // The good version has moved on from 0.5.16 to 0.6.0 because confirm_start was called in
    // between.
    EXPECT_EQ(layout.state(), (InstallLayout::State{.good = "0.6.0", .trial = "0.7.0-rc.1"}));
}

// Looking for updates needs no key, so a build without one still finds the release. The key is
// asked for at the install, which then says what to do instead.
TEST_F(UpdaterTest, ABuildWithoutAKeySaysSoWhenAnInstallIsAskedFor) {
    auto found = check({});
    ASSERT_TRUE(found && *found);
    auto config = feed.config();
    // Cleared on a copy of the configuration and after the check, so the missing key is all that
    // differs from an install that works.
    config.settings.pubkey.clear();
    auto installed = Updater(config).download_and_install(**found, {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text,
              "This build of Qova Tessel has no key to verify updates with, so it cannot install them: it was built "
              "without TESSEL_UPDATER_PUBKEY. Install the new version from its package instead.");
    expect_installed_unchanged();
}

// Offers the same version, an older one and a prerelease of the running one, which sorts before
// the release it leads to: 0.5.16-rc.1 comes before 0.5.16.
TEST_F(UpdaterTest, TheRunningOrAnOlderVersionIsNoUpdate) {
    for (const char* offered : {"0.5.16", "0.5.15", "0.5.16-rc.1"}) {
        SCOPED_TRACE(offered);
        auto found = check({.version = offered, .entries = test::release_tree(offered)});
        ASSERT_TRUE(found) << found.error().text;
        // Finding nothing newer is a success with an empty optional, not an error.
        EXPECT_FALSE(*found);
    }
    expect_installed_unchanged();
}

// The refusals follow the order of an install: fetch the manifest, download, verify the signature,
// compare the trusted comment, unpack, run the program. Whatever step stops it, the layout must be
// as it was before.
TEST_F(UpdaterTest, RefusedUpdatesLeaveTheInstalledVersion) {
    using E = test::ArchiveEntry;
    MinisignKey other;
    // Adds one entry to a tree that would install, so the planted entry is the sole reason for the
    // refusal.
    auto with = [](E planted) {
        auto entries = test::release_tree("0.6.0");
        entries.push_back(planted);
        return entries;
    };
    // A valid signature is not enough. An archive of 0.5.10 with its own comment is genuine, and
    // the comment is what shows that it is not the 0.6.0 offered. When the comment says 0.6.0 but
    // the tree is that of 0.5.10, it takes running the unpacked program to find out. The tampered
    // case flips bits of the middle byte with a nonzero mask, so that byte is sure to change.
    struct Case {
        const char* name;
        Offer offer;
        const char* text;
    } cases[] = {
        {"a tampered archive", {.change_archive = [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x55; }},
         "The signature verification failed"},
        {"an archive signed by another key", {.signer = &other}, "The signature verification failed"},
        {"a genuine archive of an older version offered as newer",
         {.entries = test::release_tree("0.5.10"), .comment = test::package_comment("0.5.10")},
         "The update archive was refused: it is signed as \"qova-tessel 0.5.10 linux-x86_64 "
         "qova-tessel-0.5.10-linux-x86_64.tar.gz\", not as version 0.6.0 in qova-tessel-0.6.0-linux-x86_64.tar.gz"},
        {"a genuine archive signed for another file name",
         {.comment = "qova-tessel 0.6.0 linux-x86_64 qova-tessel-0.6.0-linux-aarch64.tar.gz"},
         "The update archive was refused: it is signed as \"qova-tessel 0.6.0 linux-x86_64 "
         "qova-tessel-0.6.0-linux-aarch64.tar.gz\", not as version 0.6.0 in qova-tessel-0.6.0-linux-x86_64.tar.gz"},
        {"a signature without the package's trusted comment", {.comment = "timestamp:1766000000 file:a.tar.gz"},
         "The update archive was refused: it is signed as \"timestamp:1766000000 file:a.tar.gz\", not as version "
         "0.6.0 in qova-tessel-0.6.0-linux-x86_64.tar.gz"},
        {"a program of another version signed as this one", {.entries = test::release_tree("0.5.10")},
         "The update archive was refused: its program bin/qova-tessel reports \"qova-tessel 0.5.10\", not version "
         "0.6.0"},
        {"a ../ path in the archive", {.entries = with({E::File, "qova-tessel-0.6.0/../../evil", "x"})},
         "The update archive was refused: the path qova-tessel-0.6.0/../../evil leaves its folder"},
        {"an absolute path in the archive", {.entries = with({E::File, "/tmp/tessel-updater-evil", "x"})},
         "The update archive was refused: the absolute path /tmp/tessel-updater-evil"},
        {"a link pointing out of the archive", {.entries = with({E::Link, "qova-tessel-0.6.0/bin/up", "../../.."})},
         "The update archive was refused: the link qova-tessel-0.6.0/bin/up points to ../../.., outside its folder"},
        {"an archive without the program", {.entries = {{E::File, "qova-tessel-0.6.0/README", "x"}}},
         "The update archive was refused: it holds no program bin/qova-tessel"},
        {"a download cut half way", {.archive_reply = ServerReply{200, "", "", false, true}},
         "The update archive could not be downloaded"},
        {"an archive that is not there", {.archive_reply = ServerReply{404, "missing"}},
         "The update archive could not be downloaded: 404 Not Found"},
        {"a missing platform", {.target = "windows-x86_64"},
         "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
        {"broken JSON", {.feed_body = "{\"version\": \"0.6.0\", "},
         "Could not fetch a valid release JSON from the remote"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = check_and_install(c.offer);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().text, c.text);
        // Checked after each case because they share one layout; a change made by one case would
        // otherwise be blamed on a later one.
        expect_installed_unchanged();
        // The snapshot covers the layout alone, so the places outside it that the planted paths
        // aim at are looked at separately.
        EXPECT_FALSE(fs::exists(fs::path(feed.folder.path) / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/tessel-updater-evil"));
    }
}

// 150 KB that do not compress, at 50 KB/s: three seconds of download through a client whose time limit is one
// second. It completes, with the progress events of its pieces.
TEST_F(UpdaterTest, ASlowLinkCompletesTheUpdate) {
    auto entries = test::release_tree("0.6.0");
    // A fixed seed gives the same bytes in each run, so the archive's size and the time the
    // download takes do not vary.
    std::mt19937 noise(7);
    std::string bytes(150 * 1000, '\0');
    // Random bytes matter here: a run of equal ones would be compressed to almost nothing and
    // arrive well within the time limit.
    for (char& byte : bytes) byte = char(noise());
    entries.push_back({test::ArchiveEntry::File, "qova-tessel-0.6.0/share/noise.bin", bytes});
    Offer offer{.entries = entries};
    offer.archive_reply.bytes_per_second = 50 * 1000;
    feed.serve(offer);
    UpdaterConfig config = feed.config();
    // Applied to the whole transfer, this limit would end the download after about 50 KB. The test
    // passes only if a transfer that keeps moving may take longer.
    config.tls.time_limit = std::chrono::milliseconds(1000);
    auto found = Updater(config).check();
    ASSERT_TRUE(found && *found);
    std::uint64_t received = 0;
    int pieces = 0;
    events.progress = [&](std::uint64_t chunk) {
        received += chunk;
        ++pieces;
    };
    auto installed = Updater(config).download_and_install(**found, events);
    ASSERT_TRUE(installed) << installed.error().text << (installed.error().causes.empty() ? "" : ": " + installed.error().causes[0].text);
    EXPECT_EQ(received, feed.archive_bytes.size());
    // Twenty pieces of a little over 150 KB are about 7.5 KB each on average. A client that
    // gathered the body and reported it at the end would give one piece and leave a progress bar
    // standing still.
    EXPECT_GE(pieces, 20);
    EXPECT_EQ(test::snapshot(fs::canonical(feed.root / "current")), tree_of(entries));
}

// A failing disk: the first flush of the new tree fails, and the install stops before "current" switches.
TEST_F(UpdaterTest, ATreeThatCannotBeFlushedIsNotInstalled) {
    auto found = check({});
    ASSERT_TRUE(found && *found);
    // Set after the check, so that the failure falls on a flush made by the install.
    test::fail_next_fsync(EIO);
    auto installed = Updater(feed.config()).download_and_install(**found, events);
    // Takes the fault away again in case the install ended before it flushed anything; otherwise
    // it would hit a later test.
    test::fail_next_fsync(0);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text,
              "The update archive could not be unpacked: cannot flush qova-tessel-0.6.0/bin/qova-tessel: Input/output error");
    expect_installed_unchanged();
}

// A download killed half way leaves its work folder; the next attempt removes it, but not one another attempt
// still holds.
TEST_F(UpdaterTest, TheNextAttemptRemovesAKilledAttemptsWorkFolder) {
    fs::create_directories(feed.root / ".update-Ab12Cd");
    std::ofstream(feed.root / ".update-Ab12Cd/update.tar.gz.part") << "half an archive";
    fs::create_directories(feed.root / ".update-Held01");
    // The lock belongs to this descriptor's open file, so it conflicts with one the updater takes
    // through its own open, even within one process. O_CLOEXEC keeps the descriptor out of the
    // programs started meanwhile, which would otherwise hold the lock as well.
    const int held = ::open((feed.root / ".update-Held01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Runs while the lock is held; the descriptor is closed after it, or the second folder would
    // look abandoned like the first.
    auto installed = check_and_install({});
    ::close(held);
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_FALSE(fs::exists(feed.root / ".update-Ab12Cd"));
    // The lock is what tells the two apart: both names have the same form, and neither folder has
    // a living attempt's files in it.
    EXPECT_TRUE(fs::exists(feed.root / ".update-Held01"));
}

TEST_F(UpdaterTest, AnUnreachableFeedNamesItsCause) {
    feed.serve({});
    // Taken while the server is still up, because the address includes its port; it is then given
    // to config explicitly.
    const std::string url = feed.feed_url();
    feed.stop_feed();  // nothing listens on the port any more
    auto found = Updater(feed.config(url)).check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, "Could not fetch a valid release JSON from the remote");
    ASSERT_EQ(found.error().causes.size(), 1u);
    // The user-facing text is the same as for a malformed manifest, so the cause has to carry the
    // failed connection and its address.
    EXPECT_NE(found.error().causes[0].text.find("connect failed for " + url), std::string::npos)
        << found.error().causes[0].text;
    expect_installed_unchanged();
}

// A program started from a build folder has no version folders or "current" link to switch. The
// check still finds the release; the install is what refuses.
TEST_F(UpdaterTest, AProgramOutsideAnInstallLayoutIsNotUpdated) {
    auto found = check({});
    ASSERT_TRUE(found && *found);
    UpdaterConfig config = feed.config();
    config.program = "/opt/build/src/app/qova-tessel";
    auto installed = Updater(config).download_and_install(**found, {});
    ASSERT_FALSE(installed);
    // The debug name is compared instead of the text, as callers can tell this refusal by it.
    EXPECT_EQ(installed.error().debug, "NotInstalled");
    // Outside a layout the restart uses the very path it was given.
    EXPECT_EQ(program_to_restart("/opt/build/src/app/qova-tessel"), "/opt/build/src/app/qova-tessel");
    expect_installed_unchanged();
}

// These keys are read by the page, so their spelling is part of the interface. The names differ
// from the manifest's: pub_date becomes date, and notes becomes body.
TEST_F(UpdaterTest, ReleaseMetadataIsTheCommandsReply) {
    auto found = check({});
    ASSERT_TRUE(found && *found);
    auto metadata = release_metadata(**found);
    EXPECT_EQ(metadata["currentVersion"], "0.5.16");
    EXPECT_EQ(metadata["version"], "0.6.0");
    EXPECT_EQ(metadata["date"], "2026-12-18T00:00:00Z");
    EXPECT_EQ(metadata["body"], "What changed");
    // The feed's answer is passed on whole under rawJson, so fields that have no key of their own
    // stay within reach.
    EXPECT_EQ(metadata["rawJson"]["platforms"]["linux-x86_64"]["url"], feed.archive_url());
}

// Notes are an extra, so a failure to get them is no error: each unusable answer gives an empty
// optional. The size bound is inclusive, with 65536 bytes kept and 65537 dropped, and trimming
// takes white space from the ends but leaves the line break between heading and list.
TEST_F(UpdaterTest, ReleaseNotesComeFromTheReleasesEndpointAndFallBackToTheFeeds) {
    feed.serve({});
    struct Case {
        const char* name;
        ServerReply reply;
        std::optional<std::string> notes;
    } cases[] = {
        {"the release's body, trimmed", {200, R"({"tag_name":"v0.6.0","body":"\r\n ## Notes\n- One.\n  "})"},
         "## Notes\n- One."},
        {"notes of 64 KiB", {200, nlohmann::json{{"body", std::string(64 * 1024, 'n')}}.dump()},
         std::string(64 * 1024, 'n')},
        {"notes over 64 KiB", {200, nlohmann::json{{"body", std::string(64 * 1024 + 1, 'n')}}.dump()}, std::nullopt},
        {"no such release", {404, R"({"message":"Not Found"})"}, std::nullopt},
        {"an empty body", {200, R"({"body":"  \n"})"}, std::nullopt},
        {"a body that is no text", {200, R"({"body":null})"}, std::nullopt},
        {"an answer that is not JSON", {200, "<html>"}, std::nullopt},
        {"a reply that stops short", {200, R"({"body":"x"})", "application/json", false, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so its list of requests starts empty and the count below
        // belongs to this case.
        HttpsTestServer releases(certificates->server_cert, certificates->server_key, c.reply);
        auto config = feed.config();
        config.settings.releases = releases.url("/repos/maker/tessel/releases");
        EXPECT_EQ(Updater(config).release_notes("0.6.0"), c.notes);
        const auto requests = releases.requests();
        // One request even for the failing answers: the lookup does not try again.
        ASSERT_EQ(requests.size(), 1u);
        // The path is the endpoint followed by /tags/v and the version, so release tags need the
        // leading "v" although versions are written without it.
        EXPECT_EQ(requests[0].target, "/repos/maker/tessel/releases/tags/v0.6.0");
        EXPECT_NE(std::find(requests[0].headers.begin(), requests[0].headers.end(),
                            std::pair<std::string, std::string>{"Accept", "application/vnd.github+json"}),
                  requests[0].headers.end());
    }
    // Nobody answering, or no endpoint in the build: nothing, and the page shows the feed's notes.
    auto config = feed.config();
    {
        // The server stops at the end of this block while its address stays in the configuration,
        // which gives an endpoint where nobody listens.
        HttpsTestServer gone(certificates->server_cert, certificates->server_key, {});
        config.settings.releases = gone.url("/releases");
    }
    EXPECT_EQ(Updater(config).release_notes("0.6.0"), std::nullopt);
    config.settings.releases.clear();
    EXPECT_EQ(Updater(config).release_notes("0.6.0"), std::nullopt);
}

// The service keeps a found release under an id, and the page passes that id back to install or
// close it.
TEST_F(UpdaterTest, AKeptReleaseCarriesItsReleaseNotes) {
    feed.serve({});
    HttpsTestServer releases(certificates->server_cert, certificates->server_key, {200, R"({"body":"From the release"})"});
    // The service asks this function for its configuration. It captures the server and the fixture
    // by reference, and both outlive the service because they were made before it.
    UpdateService service([&] {
        auto config = feed.config();
        config.settings.releases = releases.url("/releases");
        return config;
    });
    auto kept = service.check_and_keep();
    ASSERT_TRUE(kept && *kept);
    // The release's notes get a key of their own and do not replace the feed's in body, so the
    // page can fall back to those.
    EXPECT_EQ((**kept)["releaseNotes"], "From the release");
    EXPECT_EQ((**kept)["body"], "What changed");
    // Closing drops it: an install by its id is then refused, and a second close answers that none is kept.
    const auto rid = (**kept)["rid"].get<std::uint32_t>();
    EXPECT_TRUE(service.close(rid));
    EXPECT_FALSE(service.close(rid));
    // The id is looked up first, so a closed release is refused with BadResourceId instead of
    // being installed from stale data.
    auto installed = service.download_and_install(rid, {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().debug, "BadResourceId");
}

}  // namespace
}  // namespace tessel::update
