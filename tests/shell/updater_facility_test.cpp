// The updater facility against a loopback feed (update_feed.h): "check" keeps a release under a resource id,
// "download_and_install" installs it with Started, Progress and Finished events whose chunks add up to the archive,
// a refused archive answers its text, and ids that name nothing are refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/updater_facility.h"
#include "update/update_feed.h"

// An offer names only what a case changes; the other members keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessel::shell {
namespace {

// Every event the facility sends, in order.
struct Recorder final : EventEmitter {
    std::vector<std::pair<std::string, nlohmann::json>> seen;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        seen.emplace_back(std::string(event), nlohmann::json::parse(payload.dump()));
    }
};

class UpdaterFacilityTest : public test::UpdateFeedTest {
protected:
    void SetUp() override {
        // The jobs run at once on the calling thread: the answer has come when the handler returns.
        register_updater_facility(registry, service, [](std::function<void()> job) { job(); }, AppHandle(recorder));
    }

    // The reply's JSON, or its error text behind "error: ".
    std::string call(const std::string& key, const nlohmann::json& args = nlohmann::json::object()) {
        const auto* handler = registry.find(key);
        if (!handler) return "no handler";
        std::optional<commands::CommandReply> got;
        (*handler)(args, CallSource{"main", true}, commands::Responder([&](commands::CommandReply r) { got = r; }));
        if (!got) return "no answer";
        return got->ok ? got->json : "error: " + got->error_text();
    }

    std::shared_ptr<update::UpdateService> service =
        std::make_shared<update::UpdateService>([this] { return feed.config(); });
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    FacilityRegistry registry;
};

TEST_F(UpdaterFacilityTest, InstallsACheckedReleaseWithProgressEvents) {
    feed.serve({});
    const auto found = nlohmann::json::parse(call("plugin:updater|check"));
    ASSERT_EQ(found["version"], "0.6.0");
    const auto rid = found["rid"];
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}}), "null");
    EXPECT_EQ(std::filesystem::read_symlink(feed.root / "current"), "versions/0.6.0");

    ASSERT_GE(recorder->seen.size(), 3u);
    std::uint64_t chunks = 0;
    for (std::size_t i = 0; i < recorder->seen.size(); ++i) {
        const auto& [event, payload] = recorder->seen[i];
        EXPECT_EQ(event, UPDATER_DOWNLOAD_EVENT);
        EXPECT_EQ(payload["rid"], rid);
        const std::string kind = payload["event"];
        if (i == 0) {
            EXPECT_EQ(kind, "Started");
            EXPECT_EQ(payload["data"]["contentLength"], feed.archive_bytes.size());
        } else if (i + 1 == recorder->seen.size()) {
            EXPECT_EQ(kind, "Finished");
        } else {
            EXPECT_EQ(kind, "Progress");
            chunks += payload["data"]["chunkLength"].get<std::uint64_t>();
        }
    }
    EXPECT_EQ(chunks, feed.archive_bytes.size());
    // The release is used up.
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}}),
              "error: no update is kept under resource id " + rid.dump());
}

TEST_F(UpdaterFacilityTest, ARefusedArchiveAnswersItsTextAndLeavesCurrent) {
    feed.serve({.change_archive = [](std::string& bytes) { bytes[bytes.size() / 3] ^= 1; }});
    const auto rid = nlohmann::json::parse(call("plugin:updater|check"))["rid"];
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}}), "error: The signature verification failed");
    EXPECT_EQ(test::snapshot(feed.root), feed.installed);
}

TEST_F(UpdaterFacilityTest, ResourceIdsAndTheSplitStepsAreRefused) {
    feed.serve({});
    const auto rid = nlohmann::json::parse(call("plugin:updater|check"))["rid"];
    EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), "null");
    EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), "error: no resource under id " + rid.dump());
    EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", "one"}}),
              "error: invalid args `rid`: expected a resource id");
    for (const char* command : {"plugin:updater|download", "plugin:updater|install"})
        EXPECT_EQ(call(command), "error: an update is downloaded and installed in one step: use download_and_install");
    EXPECT_TRUE(recorder->seen.empty());
}

}  // namespace
}  // namespace tessel::shell
