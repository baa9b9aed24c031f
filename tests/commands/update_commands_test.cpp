// check_for_updates and diagnose_update_error through the dispatcher, against a loopback feed (update_feed.h):
// null and "no update available" for the running version, a fresh resource id per found release, the missing
// platform's marker text, and the diagnostic of an unreachable feed with its causes and its log line.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "core/log.h"
#include "update/update_feed.h"
#include "update/update_service.h"

// An offer names only what a case changes; the other members keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessel::commands {
namespace {

class UpdateCommandsTest : public test::UpdateFeedTest {
protected:
    void SetUp() override { harness.env.updates = &service; }

    std::string feed_url;  // empty: the one being served
    update::UpdateService service{[this] { return feed.config(feed_url); }};
    test::CommandHarness harness;
};

TEST_F(UpdateCommandsTest, TheRunningVersionIsNoUpdate) {
    feed.serve({.version = "0.5.16", .entries = test::release_tree("0.5.16")});
    EXPECT_EQ(harness.ok("check_for_updates"), nullptr);
    EXPECT_EQ(harness.ok("diagnose_update_error"), "check succeeded; no update available");
}

TEST_F(UpdateCommandsTest, ANewerVersionIsKeptUnderAFreshIdPerCall) {
    feed.serve({});
    auto first = harness.ok("check_for_updates");
    auto second = harness.ok("check_for_updates");
    EXPECT_EQ(first["version"], "0.6.0");
    EXPECT_EQ(first["currentVersion"], "0.5.16");
    EXPECT_EQ(first["body"], "What changed");
    EXPECT_EQ(first["rawJson"]["version"], "0.6.0");
    ASSERT_TRUE(first["rid"].is_number_unsigned() && second["rid"].is_number_unsigned());
    EXPECT_NE(first["rid"], second["rid"]);
    EXPECT_TRUE(service.close(first["rid"].get<std::uint32_t>()));
    EXPECT_FALSE(service.close(first["rid"].get<std::uint32_t>()));
    EXPECT_EQ(harness.ok("diagnose_update_error"), "check succeeded; update 0.6.0 is available");
}

TEST_F(UpdateCommandsTest, AMissingPlatformCarriesTheMarkerTheFrontEndLooksFor) {
    feed.serve({.target = "windows-x86_64"});
    EXPECT_NE(harness.err("check_for_updates").find("None of the fallback platforms"), std::string::npos);
}

TEST_F(UpdateCommandsTest, TheDiagnosticOfAnUnreachableFeedListsItsCausesAndIsLogged) {
    feed.serve({});
    feed_url = feed.feed_url();
    feed.stop_feed();
    EXPECT_EQ(harness.err("check_for_updates"), "Could not fetch a valid release JSON from the remote");
    log::clear_logs();
    const std::string diagnostic = harness.ok("diagnose_update_error");
    const std::string expected_start =
        "Could not fetch a valid release JSON from the remote\ndebug: ReleaseNotFound\ncaused by [0]: connect failed for " +
        feed_url + ": ";
    EXPECT_EQ(diagnostic.rfind(expected_start, 0), 0u) << diagnostic;
    EXPECT_NE(diagnostic.find("\n  debug: Https { step: \"connect\""), std::string::npos) << diagnostic;
    bool logged = false;
    for (const auto& entry : log::get_logs())
        if (entry.level == log::Level::Error && entry.message.find("update check diagnostic") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST(UpdateCommands, WithoutAnUpdaterBothSaySo) {
    test::CommandHarness harness;
    EXPECT_EQ(harness.err("check_for_updates"), "the updater is not set up in this run");
    EXPECT_EQ(harness.ok("diagnose_update_error"), "the updater is not set up in this run");
}

}  // namespace
}  // namespace tessel::commands
