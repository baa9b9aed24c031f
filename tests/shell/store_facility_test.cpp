// The store facility over real files: commands as the front-end calls them, persistence across instances,
// names that would leave the data folder, and the atomic write that a kill -9 cannot tear.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_folder.h"
#include "shell/store_facility.h"

namespace tessel::shell {
namespace {

using test::TempFolder;
using test::read_file;

// The answer of a call that must succeed.
nlohmann::json answer(StoreFacility& store, const std::string& command, const nlohmann::json& args) {
    auto outcome = store.call(command, args);
    EXPECT_TRUE(outcome) << command << ": " << outcome.error();
    return outcome ? *outcome : nlohmann::json();
}

TEST(StoreFacility, CommandsAndPersistence) {
    TempFolder dir;
    {
        StoreFacility store(dir.path);
        auto rid = answer(store, "load", {{"path", "pipelines.json"}});
        EXPECT_EQ(answer(store, "load", {{"path", "pipelines.json"}}), rid);  // one resource per file
        EXPECT_EQ(answer(store, "get_store", {{"path", "presets.json"}}), nullptr);
        EXPECT_EQ(answer(store, "get", {{"rid", rid}, {"key", "a"}}), nlohmann::json::array({nullptr, false}));
        answer(store, "set", {{"rid", rid}, {"key", "a"}, {"value", {{"x", 1}}}});
        answer(store, "set", {{"rid", rid}, {"key", "b"}, {"value", "two"}});
        EXPECT_EQ(answer(store, "get", {{"rid", rid}, {"key", "a"}}), nlohmann::json::parse(R"([{"x":1},true])"));
        EXPECT_EQ(answer(store, "has", {{"rid", rid}, {"key", "b"}}), true);
        EXPECT_EQ(answer(store, "length", {{"rid", rid}}), 2);
        EXPECT_EQ(answer(store, "keys", {{"rid", rid}}), nlohmann::json::parse(R"(["a","b"])"));
        EXPECT_EQ(answer(store, "entries", {{"rid", rid}}), nlohmann::json::parse(R"([["a",{"x":1}],["b","two"]])"));
        EXPECT_EQ(answer(store, "delete", {{"rid", rid}, {"key", "b"}}), true);
        EXPECT_EQ(answer(store, "delete", {{"rid", rid}, {"key", "b"}}), false);
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/pipelines.json"));  // nothing written before save
        answer(store, "save", {{"rid", rid}});
        answer(store, "set", {{"rid", rid}, {"key", "unsaved"}, {"value", 1}});
        auto unknown = store.call("get", {{"rid", 99u}, {"key", "a"}});
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error(), "store resource not found");
        auto keyless = store.call("get", {{"rid", rid}});
        ASSERT_FALSE(keyless);
        EXPECT_EQ(keyless.error(), "invalid args `key`: expected a string");
    }
    StoreFacility again(dir.path);
    auto rid = answer(again, "load", {{"path", "pipelines.json"}});
    EXPECT_EQ(answer(again, "keys", {{"rid", rid}}), nlohmann::json::parse(R"(["a"])"));
    EXPECT_EQ(std::filesystem::status(dir.path + "/pipelines.json").permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
}

TEST(StoreFacility, NamesStayInsideTheFolder) {
    TempFolder dir;
    StoreFacility store(dir.path);
    for (const char* bad : {"/etc/passwd", "../x.json", "a/../../x.json", "./x.json", ""}) {
        SCOPED_TRACE(bad);
        auto refused = store.call("load", {{"path", bad}});
        ASSERT_FALSE(refused) << "accepted";
        EXPECT_EQ(refused.error(), std::string("invalid store path: ") + bad);
    }
    EXPECT_EQ(store.resolve("sub/a.json").value(), dir.path + "/sub/a.json");
}

TEST(StoreFacility, SaveAllWritesOnlyChangedFiles) {
    TempFolder dir;
    StoreFacility store(dir.path);
    auto a = answer(store, "load", {{"path", "a.json"}});
    answer(store, "load", {{"path", "b.json"}});
    answer(store, "set", {{"rid", a}, {"key", "k"}, {"value", true}});
    store.save_all();
    EXPECT_EQ(nlohmann::json::parse(read_file(dir.path + "/a.json")), nlohmann::json::parse(R"({"k":true})"));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/b.json"));
}

// The account's file is one resource of the facility: what the account sets, the page's load of the same name sees
// (and the other way round), and the account's save writes the shared content.
TEST(StoreFacility, AccountFileIsSharedWithThePage) {
    TempFolder dir;
    dir.write("/tessel-auth.json", R"({"deviceId":"tauri-qova-tessel-x"})");
    auto facility = std::make_shared<StoreFacility>(dir.path);
    auto opened = open_store_file(facility, "tessel-auth.json");
    ASSERT_TRUE(opened) << opened.error();
    auto& account = **opened;
    EXPECT_EQ(account.get("deviceId"), nlohmann::json("tauri-qova-tessel-x"));
    EXPECT_EQ(account.get("status"), std::nullopt);

    auto rid = answer(*facility, "load", {{"path", "tessel-auth.json"}});
    account.set("status", {{"phase", "signed_out"}});
    EXPECT_EQ(answer(*facility, "get", {{"rid", rid}, {"key", "status"}}), nlohmann::json::parse(R"([{"phase":"signed_out"},true])"));
    answer(*facility, "set", {{"rid", rid}, {"key", "selectedTeamId"}, {"value", "t1"}});
    EXPECT_EQ(account.get("selectedTeamId"), nlohmann::json("t1"));
    account.remove("deviceId");
    EXPECT_EQ(answer(*facility, "has", {{"rid", rid}, {"key", "deviceId"}}), false);

    ASSERT_TRUE(account.save());
    EXPECT_EQ(nlohmann::json::parse(read_file(dir.path + "/tessel-auth.json")),
              nlohmann::json::parse(R"({"status":{"phase":"signed_out"},"selectedTeamId":"t1"})"));

    // A save that cannot write answers with the facility's text; a name outside the folder is refused.
    std::filesystem::remove(dir.path + "/tessel-auth.json");
    std::filesystem::create_directory(dir.path + "/tessel-auth.json");
    auto failed = account.save();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("failed to save store " + dir.path + "/tessel-auth.json: ", 0), 0u) << failed.error();
    auto outside = open_store_file(facility, "../tessel-auth.json");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "invalid store path: ../tessel-auth.json");
}

// A child process rewrites the file (200 kB each time) again and again while the parent kills it with SIGKILL at
// varying moments; every time the file on disk is one complete version, and no temporary file is mistaken for it.
TEST(StoreFacility, KillDuringWriteLeavesOldOrNewFile) {
    TempFolder dir;
    const std::string path = dir.path + "/pipelines.json";
    std::string error;
    ASSERT_TRUE(write_file_atomically(path, nlohmann::json{{"version", 0}}.dump(), error));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            std::string big(200000, 'x');
            for (int v = 1;; ++v) {
                std::string e;
                write_file_atomically(path, nlohmann::json{{"version", v}, {"pad", big}}.dump(), e);
                (void)!::write(ready[1], "r", 1);  // one byte per finished rewrite
            }
        }
        ::close(ready[1]);
        // Kill after a varying number of finished rewrites, so the signal lands at different points of the next one.
        for (int done = 0; done <= round; ++done) {
            char c;
            ASSERT_EQ(::read(ready[0], &c, 1), 1);
        }
        ::kill(child, SIGKILL);
        ::close(ready[0]);
        ::waitpid(child, nullptr, 0);
        auto parsed = nlohmann::json::parse(read_file(path), nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << "torn file";
        EXPECT_TRUE(parsed.contains("version"));
    }
}

}  // namespace
}  // namespace tessel::shell
