// The store facility over real files: commands as the front-end calls them, persistence across instances,
// names that would leave the data folder, and the atomic write that a kill -9 cannot tear.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "temp_folder.h"
#include "core/log.h"
#include "shell/facility_registry.h"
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
    // The kills left temporary files behind (one per save they cut short); the store's next open removes them.
    StoreFacility store(dir.path);
    answer(store, "load", {{"path", "pipelines.json"}});
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// Only the opened store's own temporary files go, and only names a save makes ("<name>.tmp-" and six characters).
TEST(StoreFacility, OpeningAStoreRemovesItsStaleTemporaryFiles) {
    TempFolder dir;
    dir.write("/pipelines.json", R"({"a":1})");
    const char* gone[] = {"/pipelines.json.tmp-Ab12xZ", "/pipelines.json.tmp-000000"};
    const char* kept[] = {"/presets.json.tmp-Ab12xZ", "/pipelines.json.tmp-longer-name", "/pipelines.json.tmp-12345",
                          "/pipelines.json.damaged-20260101T000000Z"};
    for (const char* name : gone) dir.write(name, std::string(778, 'x'));
    for (const char* name : kept) dir.write(name, "kept");
    StoreFacility store(dir.path);
    auto rid = answer(store, "load", {{"path", "pipelines.json"}});
    for (const char* name : gone) EXPECT_FALSE(std::filesystem::exists(dir.path + name)) << name;
    for (const char* name : kept) EXPECT_EQ(read_file(dir.path + name), "kept") << name;
    EXPECT_EQ(answer(store, "get", {{"rid", rid}, {"key", "a"}}), nlohmann::json::parse("[1,true]"));
}

// Runs `job` as a user without rights over root's files (nobody) when the tests run as root, whom no permission
// stops, in a child process; its text result comes back through a pipe. Directly otherwise.
std::string as_other_user(const std::function<std::string()>& job) {
    if (::geteuid() != 0) return job();
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(out[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string text = job();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (child status " + std::to_string(status) + ")";
    return text;
}

// The damaged copies beside `name`, by path.
std::vector<std::string> damaged_copies(const std::string& folder, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(name + ".damaged-", 0) == 0) out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A store file that does not parse is moved aside byte for byte before anything writes, the store starts with the
// whole entries still readable in it, and the move is noted for the front-end. Saving afterwards, opening again and
// damaging the store once more never touch a damaged copy.
TEST(StoreFacility, ADamagedFileIsMovedAsideAndItsWholeEntriesRecovered) {
    const std::string a = R"("pipeline:a":{"id":"a","name":"Mic chain","nodes":[],"edges":[],"createdAt":1,"updatedAt":2})";
    const std::string b = R"("pipelineScope:a":{"organizationId":"o","teamId":"t"})";
    struct Case {
        const char* name;
        std::string bytes;
        nlohmann::json recovered;
    };
    const Case cases[] = {
        {"cut inside the third entry", "{" + a + "," + b + R"(,"pipeline:c":{"id":"c","name":"Tal)",
         nlohmann::json::parse("{" + a + "," + b + "}")},
        {"cut after a comma", "{" + a + ",", nlohmann::json::parse("{" + a + "}")},
        {"one byte that is not UTF-8", "{" + a + R"(,"pipeline:d":{"id":"d","name":"Caf)" + "\xE9" +
         R"(","nodes":[],"edges":[],"createdAt":1,"updatedAt":2}})",
         nlohmann::json::parse("{" + a + R"(,"pipeline:d":{"id":"d","name":"Caf\uFFFD","nodes":[],"edges":[],"createdAt":1,"updatedAt":2}})")},
        {"a JSON array of the store", "[{" + a + "},{" + b + "}]", nlohmann::json::parse("{" + a + "," + b + "}")},
        {"a JSON array of numbers", "[1,2,3]", nlohmann::json::object()},
        {"garbage", "\x00\x01 not json", nlohmann::json::object()},
        {"a text", R"("lastPipelineScope")", nlohmann::json::object()},
        {"an object with trailing garbage", "{" + a + "}xx", nlohmann::json::parse("{" + a + "}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        dir.write("/pipelines.json", c.bytes);
        {
            StoreFacility store(dir.path);
            auto rid = answer(store, "load", {{"path", "pipelines.json"}});
            auto copies = damaged_copies(dir.path, "pipelines.json");
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(read_file(copies[0]), c.bytes);
            EXPECT_FALSE(std::filesystem::exists(dir.path + "/pipelines.json"));  // nothing written yet

            auto entries = nlohmann::json::object();
            for (const auto& pair : answer(store, "entries", {{"rid", rid}})) entries[pair[0].get<std::string>()] = pair[1];
            EXPECT_EQ(entries, c.recovered);

            auto notices = nlohmann::json::parse(read_file(dir.path + "/" + DAMAGE_NOTICES));
            ASSERT_EQ(notices["pipelines.json"].size(), 1u) << notices.dump();
            EXPECT_EQ(notices["pipelines.json"][0]["file"], copies[0]);
            EXPECT_EQ(notices["pipelines.json"][0]["recovered"], c.recovered.size());
            EXPECT_GT(notices["pipelines.json"][0]["movedAt"].get<std::uint64_t>(), 1'600'000'000'000u);
            // The front-end reads the notices through the facility like any store.
            auto notes = answer(store, "load", {{"path", DAMAGE_NOTICES}});
            EXPECT_EQ(answer(store, "get", {{"rid", notes}, {"key", "pipelines.json"}})[0], notices["pipelines.json"]);

            answer(store, "set", {{"rid", rid}, {"key", "lastPipelineScope"}, {"value", {{"organizationId", "o"}}}});
            answer(store, "save", {{"rid", rid}});
            EXPECT_EQ(read_file(copies[0]), c.bytes);
        }
        {
            // The next start finds a whole store: nothing more is moved.
            StoreFacility store(dir.path);
            auto rid = answer(store, "load", {{"path", "pipelines.json"}});
            EXPECT_EQ(answer(store, "get", {{"rid", rid}, {"key", "lastPipelineScope"}})[1], true);
            EXPECT_EQ(damaged_copies(dir.path, "pipelines.json").size(), 1u);
        }
        // Damaged again within the same second: a second copy of its own, the first one untouched.
        const auto first = damaged_copies(dir.path, "pipelines.json")[0];
        dir.write("/pipelines.json", "{\"x\":");
        StoreFacility store(dir.path);
        answer(store, "load", {{"path", "pipelines.json"}});
        auto copies = damaged_copies(dir.path, "pipelines.json");
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_EQ(read_file(first), c.bytes);
        EXPECT_EQ(read_file(copies[0] == first ? copies[1] : copies[0]), "{\"x\":");
        EXPECT_EQ(nlohmann::json::parse(read_file(dir.path + "/" + DAMAGE_NOTICES))["pipelines.json"].size(), 2u);
    }
}

// Every store the facility reads gets the same care, the notices' own file included (its note goes into what was
// recovered of it); a file that cannot be read at all fails the load and stays as it was.
TEST(StoreFacility, EveryStoreIsKeptWhenDamagedOrUnreadable) {
    TempFolder dir;
    dir.write("/tessel-auth.json", R"({"deviceId":"tauri-qova-tessel-x","status":{"ph)");
    dir.write(std::string("/") + DAMAGE_NOTICES, R"({"presets.json":[{"file":"old"}],"x":)");
    auto facility = std::make_shared<StoreFacility>(dir.path);
    auto account = open_store_file(facility, "tessel-auth.json");
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ((*account)->get("deviceId"), nlohmann::json("tauri-qova-tessel-x"));
    ASSERT_EQ(damaged_copies(dir.path, "tessel-auth.json").size(), 1u);
    ASSERT_EQ(damaged_copies(dir.path, DAMAGE_NOTICES).size(), 1u);
    auto notices = nlohmann::json::parse(read_file(dir.path + "/" + DAMAGE_NOTICES));
    EXPECT_EQ(notices["presets.json"], nlohmann::json::parse(R"([{"file":"old"}])"));
    EXPECT_EQ(notices[DAMAGE_NOTICES][0]["file"], damaged_copies(dir.path, DAMAGE_NOTICES)[0]);
    EXPECT_EQ(notices["tessel-auth.json"][0]["file"], damaged_copies(dir.path, "tessel-auth.json")[0]);

    std::filesystem::create_directory(dir.path + "/presets.json");
    auto rid = answer(*facility, "load", {{"path", "presets.json"}});
    EXPECT_EQ(answer(*facility, "length", {{"rid", rid}}), 0);
    answer(*facility, "set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
    auto refused = facility->call("save", {{"rid", rid}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "store " + dir.path + "/presets.json could not be read (not a regular file), so it is not written over");
    facility->save_all();
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/presets.json"));
}

// A store file that blocks whoever opens it (a FIFO with no writer; a hung mount behaves alike) is refused at once
// instead of holding the window's thread: the store answers empty and never saves over it. Before, the open waited
// for a writer forever; the load runs on a thread of its own so that such a fault fails the test instead of hanging.
TEST(StoreFacility, AFileThatBlocksWhenOpenedIsRefusedAtOnce) {
    TempFolder dir;
    const std::string fifo = dir.path + "/pipelines.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StoreFacility store(dir.path);
    auto loading = std::async(std::launch::async, [&] { return store.call("load", {{"path", "pipelines.json"}}); });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // A writer that comes and goes lets the blocked open and its read end, so the test ends and reports.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        loading.wait();
        FAIL() << "the load waited in open() on a FIFO";
    }
    auto rid = loading.get();
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_EQ(answer(store, "length", {{"rid", *rid}}), 0);
    answer(store, "set", {{"rid", *rid}, {"key", "pipeline:a"}, {"value", 1}});
    auto refused = store.call("save", {{"rid", *rid}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "store " + fifo + " could not be read (not a regular file), so it is not written over");
    ASSERT_TRUE(answer(store, "reload", {{"rid", *rid}}).is_null());
    store.save_all();
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The window's thread hands the commands that open files to the blocking pool and answers from there; the others
// answer at once.
TEST(StoreFacility, LoadAndReloadAnswerFromTheBlockingPool) {
    TempFolder dir;
    dir.write("/pipelines.json", R"({"pipeline:a":{"id":"a"}})");
    StoreFacility store(dir.path);
    std::deque<std::function<void()>> pool;
    FacilityRegistry registry;
    store.register_commands(registry, [&](std::function<void()> job) { pool.push_back(std::move(job)); });
    std::vector<commands::CommandReply> replies;
    auto run = [&](const char* command, const nlohmann::json& args) {
        const auto* handler = registry.find(command_key("store", command));
        if (!handler) return ADD_FAILURE() << command << " not registered";
        (*handler)(args, CallSource{}, commands::Responder([&](commands::CommandReply reply) { replies.push_back(std::move(reply)); }));
    };
    for (const char* command : {"load", "reload"}) {
        SCOPED_TRACE(command);
        replies.clear();
        run(command, std::string(command) == "load" ? nlohmann::json{{"path", "pipelines.json"}} : nlohmann::json{{"rid", 1u}});
        EXPECT_TRUE(replies.empty()) << "answered on the caller's thread";
        ASSERT_EQ(pool.size(), 1u);
        pool.front()();
        pool.pop_front();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], json_reply(std::string(command) == "load" ? nlohmann::json(1) : nlohmann::json(nullptr)));
    }
    replies.clear();
    run("keys", {{"rid", 1u}});
    EXPECT_TRUE(pool.empty());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], json_reply(nlohmann::json::parse(R"(["pipeline:a"])")));
}

// A damaged file that cannot be moved aside (its folder is read-only) stays in place byte for byte; the store still
// shows what could be read from it, and saving says why it does not write. Run as another user than root.
TEST(StoreFacility, ADamagedFileThatCannotBeMovedStaysInPlace) {
    TempFolder dir;
    std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
    const std::string folder = dir.path + "/read-only";
    const std::string bytes = R"({"pipeline:a":{"id":"a"},"pipeline:b":{"id")";
    dir.write("/read-only/pipelines.json", bytes);
    std::filesystem::permissions(dir.path + "/read-only/pipelines.json", std::filesystem::perms(0644));
    std::filesystem::permissions(folder, std::filesystem::perms(0555));
    const std::string result = as_other_user([&] {
        StoreFacility store(folder);
        auto rid = store.call("load", {{"path", "pipelines.json"}});
        if (!rid) return "load: " + rid.error();
        auto keys = store.call("keys", {{"rid", *rid}});
        auto saved = store.call("save", {{"rid", *rid}});
        store.save_all();
        return (keys ? keys->dump() : keys.error()) + " | " + (saved ? std::string("saved") : saved.error());
    });
    EXPECT_EQ(result, R"(["pipeline:a"] | store )" + folder + "/pipelines.json is damaged and could not be moved aside (Permission denied), so it is not written over");
    EXPECT_EQ(read_file(folder + "/pipelines.json"), bytes);
    EXPECT_TRUE(damaged_copies(folder, "pipelines.json").empty());
}

// A data folder that cannot be made (its parent is read-only) says so, in the save's error and so in the log and
// the page's message; run as another user than root, whom no permission stops.
TEST(StoreFacility, AReadOnlyDataFolderIsReportedAsSuch) {
    TempFolder dir;
    std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
    const std::string parent = dir.path + "/read-only";
    std::filesystem::create_directory(parent);
    std::filesystem::permissions(parent, std::filesystem::perms(0555));
    const std::string folder = parent + "/app.qova.tessel";
    auto save_error = [&] {
        StoreFacility store(folder);
        auto rid = store.call("load", {{"path", "pipelines.json"}});
        if (!rid) return "load: " + rid.error();
        store.call("set", {{"rid", *rid}, {"key", "k"}, {"value", 1}});
        auto saved = store.call("save", {{"rid", *rid}});
        return saved ? std::string("saved") : saved.error();
    };
    const std::string error = as_other_user([&] {
        log::set_console(false);
        log::clear_logs();
        std::string text = save_error();
        // The log says the same.
        for (const auto& entry : log::get_logs())
            if (entry.message.rfind("store not saved", 0) == 0) text += " | " + entry.message;
        return text;
    });
    const std::string text = "failed to save store " + folder + "/pipelines.json: Permission denied";
    EXPECT_EQ(error, text + " | store not saved error=\"" + text + "\"");
}

}  // namespace
}  // namespace tessel::shell
