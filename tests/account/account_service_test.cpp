// The account against the fake desktop service: start-up and restarts, the browser sign-in through the dispatcher
// with its exact events, cancel and time-out, single-flight refresh, the 401 rule, a team switch racing a refresh,
// session errors, sign-out, the dashboard input calls, the TTS ticket and event list, and the log ring searched for
// secrets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>

#include "account/account_actions.h"
#include "account/dashboard_input.h"
#include "account/request_context.h"
#include "account/service_protocol.h"
#include "account/team_context.h"
#include "account/token_refresh.h"
#include "net/tts/tts_ticket_request.h"
#include "rtc/signaling/admission_ticket.h"
#include "account_harness.h"
#include "commands/command_harness.h"
#include "core/log.h"
#include "eventually.h"

namespace tessel::account {
namespace {

using test::eventually;

// Reads in binary mode, so the bytes come back unchanged and tests can compare the exact text. A
// file that cannot be opened gives an empty string, not an error, so a JSON parse of the result is
// then what fails.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test its own folder, runtime, command harness and credentials, while service_ comes
// from the base suite. A test calls make_manager first, then drives the account either through
// harness commands or by running the account's tasks on the runtime, and checks the events, the
// store file, the credential entry and the service's request log.
class AccountServiceTest : public test::FakeDesktopServiceSuite {
protected:
    // Many tests index the request log from zero or expect absolute counts, such as one call to
    // the requests path. Scripts, settings or counts left by an earlier test would shift those
    // numbers.
    void SetUp() override { service_->control("/__reset"); }
    // Cancels before joining the executor, because an attempt whose browser does not come back
    // could otherwise wait out browser_wait, 60 s by default. The manager is null if a test ended
    // before it built one.
    void TearDown() override {
        if (manager) auth_cancel_login(manager);
        harness.executor.join();
    }

    // The same path for every manager a test builds by default, so a second make_manager call
    // finds what the first one wrote.
    std::filesystem::path store_file() const { return folder.path() / "tessel-auth.json"; }

    // Builds a manager and makes it the current one for both the fixture and the harness. Calling
    // it again in the same test acts as a restart: the folder and the credentials stay, the
    // manager is new. A null opener means the curl browser, and an empty path means store_file().
    SharedAuthManager make_manager(std::shared_ptr<UrlOpener> opener = nullptr,
                                   std::chrono::milliseconds browser_wait = std::chrono::seconds(60),
                                   const std::filesystem::path& file = {},
                                   std::shared_ptr<KeyValueStore> store = nullptr) {
        AuthServices services;
        services.app = harness.app;
        // An explicit store wins over the file argument, which is then not looked at.
        services.store = store ? store : test::account_store_file(file.empty() ? store_file() : file);
        services.credentials = credentials;
        services.opener = opener ? opener : curl;
        services.executor = runtime.executor();
        services.service = service_->service_config();
        services.browser_wait = browser_wait;
        // Reads clock_ms on each call, so a test can move the time after the manager is built.
        // Zero selects the real clock, which means a test cannot pin the time to zero itself.
        services.now_ms = [this] { return clock_ms ? clock_ms.load() : system_now_ms(); };
        auto made = init_auth_manager(std::move(services));
        EXPECT_TRUE(made) << (made ? "" : made.error());
        manager = *made;
        // Commands called through the harness take their manager from here. Without this line they
        // would still reach the manager from before a restart, while the test checks the new one.
        harness.env.auth_manager = manager;
        return manager;
    }

    // A real browser sign-in (curl follows the authorize address), waited for until the session is signed in.
    void sign_in() {
        auth_begin_login(manager);
        ASSERT_TRUE(eventually([&] { return manager->auth_status_snapshot().phase == AuthPhase::SignedIn; }))
            << status_text(manager->auth_status_snapshot());
        // The status can turn to signed in while curl is still finishing its last request. Waiting
        // until as many runs have finished as addresses were opened keeps a browser of this
        // sign-in from still being active when the test goes on.
        ASSERT_TRUE(eventually([&] { return curl->finished.load() == int(curl->opened.size()); }));
    }

    // Texts of the status events alone, in the order they were recorded. The list covers the whole
    // test, across restarts, so callers compare the full list, look at the last entry or subtract
    // an earlier count.
    std::vector<std::string> status_events() const {
        std::vector<std::string> out;
        for (const auto& e : harness.events->named(STATUS_CHANGED_EVENT)) out.push_back(e.text);
        return out;
    }

    // Members are destroyed in reverse order, so the folder goes last, after the runtime, the
    // harness and the fixture's manager reference. Moving it down would remove the directory while
    // those still exist.
    test::TempFolder folder;
    test::AccountRuntime runtime;
    test::CommandHarness harness;
    std::shared_ptr<test::MemoryCredentials> credentials = std::make_shared<test::MemoryCredentials>();
    // This initializer runs when the fixture object is built, before SetUp, so service_ must
    // already be set by then.
    std::shared_ptr<test::CurlBrowser> curl = std::make_shared<test::CurlBrowser>(service_->ca_file());
    // Zero means the real time; see now_ms in make_manager. It is atomic because the test thread
    // sets it while account work on other threads may read it.
    std::atomic<std::uint64_t> clock_ms{0};
    SharedAuthManager manager;
};

// The exact JSON text that commands and events give when signed out. Tests compare it as text, so
// key order and written nulls count too.
const std::string SIGNED_OUT_TEXT = status_text(default_auth_status());

// The account's store file whose next save, once armed, waits until it is let go: a disk that is slow to write.
class SlowSavingStore : public KeyValueStore {
public:
    explicit SlowSavingStore(std::shared_ptr<KeyValueStore> inner) : inner_(std::move(inner)) {}
    std::optional<nlohmann::json> get(std::string_view key) const override { return inner_->get(key); }
    void set(std::string_view key, nlohmann::json value) override { inner_->set(key, std::move(value)); }
    void remove(std::string_view key) override { inner_->remove(key); }
    // Blocks at most one save. While it waits, the condition variable gives up the mutex, so
    // release() can get in and another save() can pass straight through to the inner store.
    Expected<void, std::string> save() override {
        std::unique_lock lock(mutex_);
        if (armed_) {
            // Disarmed before the wait, so a second save that arrives meanwhile is not held as
            // well. The test depends on that: only the first publication may be slow.
            armed_ = false;
            waiting_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        // The real write runs without the mutex, so saves are not made to queue here. Holding it
        // would make this wrapper itself the cause of the delay that the test looks for in the
        // manager.
        lock.unlock();
        return inner_->save();
    }
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    // Returns true once an armed save has reached its wait, or false after 10 s without one. The
    // flag stays set afterwards, so a call made after the save has arrived returns at once.
    bool wait_until_saving() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_; });
    }
    // The flag is not cleared again, so one store object delays a single save. If it were armed a
    // second time after this, the wait would find released_ true and go straight on.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<KeyValueStore> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false, waiting_ = false, released_ = false;
};

// A publication whose file write is slow holds up no other publication; the file ends with the newest status.
TEST_F(AccountServiceTest, APublicationWaitingForTheDiskDoesNotHoldUpTheNext) {
    auto store = std::make_shared<SlowSavingStore>(test::account_store_file(store_file()));
    make_manager(nullptr, std::chrono::seconds(60), {}, store);
    AuthStatus first = default_auth_status();
    first.message = "first";
    AuthStatus second = default_auth_status();
    second.message = "second";
    store->arm();
    // The first publication runs on its own thread because it stays inside save() until release()
    // is called below.
    std::thread slow([&] { manager->publish_auth_status(first); });
    ASSERT_TRUE(store->wait_until_saving());
    auto next = std::async(std::launch::async, [&] { return manager->publish_auth_status(second); });
    // The outcome is only stored here and asserted after release and join. An assertion that
    // returned at this point would destroy a std::thread that is still joinable, which ends the
    // whole test program, and the future's destructor would wait for a publication that may depend
    // on the release.
    const bool done = next.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    store->release();
    slow.join();
    ASSERT_TRUE(done) << "the second publication waited for the first one's file write";
    EXPECT_EQ(manager->auth_status_snapshot().message, "second");
    // When the second publication finished early, the first one's write reaches the disk after it.
    // The file must still hold "second", so a late write may not bring back the older status.
    EXPECT_EQ(nlohmann::json::parse(read_file(store_file()))["status"]["message"], "second");
}

// A first start stores one key and nothing else: no status is saved and no event is sent. The ID
// is the fixed prefix, one lower-case letter and then 23 lower-case letters or digits, 24
// characters after the prefix in all.
TEST_F(AccountServiceTest, FirstStartWritesOnlyTheDeviceId) {
    make_manager();
    auto stored = nlohmann::json::parse(read_file(store_file()));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(std::regex_match(stored["deviceId"].get<std::string>(), std::regex("^tauri-qova-tessel-[a-z][0-9a-z]{23}$")));
    EXPECT_EQ(stored["deviceId"], manager->device_id());
    EXPECT_EQ(status_text(manager->auth_status_snapshot()), SIGNED_OUT_TEXT);
    EXPECT_TRUE(harness.events->all().empty());
}

// A stored ID is kept when it is a string that starts with the full prefix "tauri-qova-tessel-".
// Nothing checks the rest, so the bare prefix and one with spaces behind it both stay. A prefix
// one character and the dash too short, a number and another product's prefix are replaced.
TEST_F(AccountServiceTest, StoredDeviceIdsKeptOrReplaced) {
    struct Case {
        nlohmann::json stored;
        bool kept;
    };
    const std::vector<Case> cases = {{"tauri-qova-tessel-", true},
                                     {"tauri-qova-tessel-anything goes", true},
                                     {"tauri-qova-tesse", false},
                                     {42, false},
                                     {"tauri-qova-other-abcdefghijklmnopqrstuvwx", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        std::filesystem::create_directories(folder.path());
        // The file is written inside its own block below, so the stream is closed and flushed
        // before the write time is taken and the manager reads it.
        const std::string text = nlohmann::json{{"deviceId", c.stored}}.dump(2);
        { std::ofstream(store_file()) << text; }
        // Text and write time are both compared for a kept ID, since equal text alone would not
        // reveal a rewrite with the same contents.
        const auto before = std::filesystem::last_write_time(store_file());
        make_manager();
        if (c.kept) {
            EXPECT_EQ(manager->device_id(), c.stored.get<std::string>());
            EXPECT_EQ(read_file(store_file()), text);
            EXPECT_EQ(std::filesystem::last_write_time(store_file()), before);
        } else {
            // The new ID is wrapped as JSON so that it can be compared with the stored value even
            // when that is the number 42. The next check makes sure that the replacement was
            // saved, not just held in memory.
            EXPECT_NE(nlohmann::json(manager->device_id()), c.stored);
            EXPECT_EQ(nlohmann::json::parse(read_file(store_file()))["deviceId"], manager->device_id());
        }
    }
}

// A store file that cannot be written (a folder in its place, or a data folder that cannot be created) leaves the
// account running without it, as an unreadable file does: the commands answer, and the log says why.
TEST_F(AccountServiceTest, UnwritableStoreFileStartsTheAccountWithoutIt) {
    // The set-up steps are functions, not finished paths, because each must run inside the loop
    // after the previous case has been cleaned away.
    const std::vector<std::pair<std::string, std::function<std::filesystem::path()>>> cases = {
        {"a folder in the file's place",
         [&] {
             std::filesystem::create_directories(store_file());
             return store_file();
         }},
        {"a data folder below a plain file",
         [&] {
             // A regular file stands where a directory would be needed, so creating the parent
             // folder of the store file fails.
             std::ofstream(folder.path() / "plain") << "x";
             return folder.path() / "plain" / "tessel-auth.json";
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // Cleared for each case, so that the message found below comes from this start and not
        // from the previous one.
        log::clear_logs();
        manager.reset();
        make_manager(nullptr, std::chrono::seconds(60), make());
        ASSERT_TRUE(manager);
        EXPECT_TRUE(std::regex_match(manager->device_id(), std::regex("^tauri-qova-tessel-[a-z][0-9a-z]{23}$")));
        EXPECT_EQ(harness.call("auth_status").json, SIGNED_OUT_TEXT);
        bool said_why = false;
        for (const auto& entry : log::get_logs())
            said_why = said_why || entry.message.find("the account runs without a stored file") != std::string::npos;
        EXPECT_TRUE(said_why);
        // Both leftovers are removed after each case, though a case makes only one of them.
        // remove_all on a path that does not exist removes nothing and is no error.
        std::filesystem::remove_all(folder.path() / "plain");
        std::filesystem::remove_all(store_file());
    }
}

// The status at start follows from two inputs, the token record and the cached status. Without
// tokens it is the default, whatever was cached. With tokens, a cached context that has an
// organization and a listed selection gives a signed-in status, and anything else gives the
// workspace-unavailable one.
TEST_F(AccountServiceTest, RestartMatrix) {
    AuthStatus complete;
    // The cached status is deliberately an old failure with a code and a message. Start-up has to
    // turn the phase to signed in and drop both, which a cached signed-in status could not show.
    complete.phase = AuthPhase::Error;
    complete.user = AuthUser{"u", "Ada", std::nullopt, std::nullopt};
    complete.organization = AuthOrganization{"org-1", "Example Org", std::nullopt};
    complete.teams = {{"team-a", "Team A", std::nullopt}, {"team-b", "Team B", std::nullopt}};
    complete.selected_team_id = "team-b";
    complete.error_code = "X";
    complete.message = "old";
    AuthStatus incomplete = complete;
    // "team-z" is not among team-a and team-b, so this context counts as incomplete although a
    // selection is present.
    incomplete.selected_team_id = "team-z";

    AuthStatus signed_in = complete;
    signed_in.phase = AuthPhase::SignedIn;
    signed_in.error_code.reset();
    signed_in.message.reset();
    // Built from the incomplete status, so its other contents carry over as
    // workspace_unavailable_status leaves them. The unreadable and missing cases have nothing to
    // carry over and start from the default instead.
    AuthStatus unavailable = workspace_unavailable_status(
        incomplete, "Connect your Qova account and load your teams before starting audio.");
    AuthStatus unreadable_start = workspace_unavailable_status(
        default_auth_status(), "Connect your Qova account and load your teams before starting audio.");

    struct Case {
        const char* name;
        bool tokens;
        std::optional<nlohmann::json> cached;
        AuthStatus expected;
    };
    // Valid JSON whose phase is not a known one. It must be handled like a missing status, not
    // stop the start.
    const nlohmann::json garbage = {{"phase", "paused"}};
    const std::vector<Case> cases = {
        {"tokens, complete context", true, nlohmann::json::parse(status_text(complete)), signed_in},
        {"tokens, selection not listed", true, nlohmann::json::parse(status_text(incomplete)), unavailable},
        {"tokens, unreadable status", true, garbage, unreadable_start},
        {"tokens, no status", true, std::nullopt, unreadable_start},
        {"no tokens, complete context", false, nlohmann::json::parse(status_text(signed_in)), default_auth_status()},
        {"no tokens, no status", false, std::nullopt, default_auth_status()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json stored = {{"deviceId", "tauri-qova-tessel-abc"}};
        if (c.cached) stored["status"] = *c.cached;
        std::filesystem::create_directories(folder.path());
        const std::string text = stored.dump();
        { std::ofstream(store_file()) << text; }
        // An expiry of 1 lies far in the past, yet the case expects the tokens to be there after
        // the start. Expiry is thus not judged at start-up; renewal belongs to the first use.
        credentials->set(c.tokens ? std::optional<std::string>(tokens_json({"a", "r", 1})) : std::nullopt);
        make_manager();
        EXPECT_EQ(status_text(manager->auth_status_snapshot()), status_text(c.expected));
        EXPECT_EQ(manager->tokens().has_value(), c.tokens);
        EXPECT_EQ(read_file(store_file()), text);  // nothing published at start
    }
    EXPECT_TRUE(harness.events->all().empty());

    // Without a Secret Service no session is kept, whatever the store file says.
    credentials->set(tokens_json({"a", "r", 1}));
    // The tokens are set first and made unreachable afterwards, so what is tested is a credential
    // store that cannot answer, not one that is empty.
    credentials->unavailable = true;
    make_manager();
    EXPECT_FALSE(manager->tokens());
    EXPECT_EQ(manager->auth_status_snapshot(), default_auth_status());
}

// Follows one whole sign-in: the command answers at once with the authorizing status, curl visits
// the page and the callback, the code is exchanged and the context is loaded. It then checks the
// events, the requests behind them and the places where secrets must not appear.
TEST_F(AccountServiceTest, BrowserSignInThroughTheDispatcherPublishesExactEventsAndKeepsSecretsOut) {
    log::clear_logs();
    make_manager();
    auto reply = harness.ok("auth_begin_login");
    EXPECT_EQ(reply["phase"], "authorizing");
    EXPECT_EQ(reply["message"], "Finish signing in in your browser.");
    // Two status events are expected, authorizing and then signed in. Curl is waited for as well,
    // so that the request log read below is complete.
    ASSERT_TRUE(harness.events->wait_for(STATUS_CHANGED_EVENT, 2));
    ASSERT_TRUE(eventually([&] { return curl->finished.load() == 1; }));

    // Compared as raw text, so these strings also fix the key order and the rule that empty fields
    // are written as null instead of being left out.
    const std::string authorizing =
        R"({"phase":"authorizing","user":null,"organization":null,"teams":[],"selectedTeamId":null,"errorCode":null,)"
        R"("message":"Finish signing in in your browser.","action":null})";
    const std::string signed_in =
        R"({"phase":"signed_in","user":{"id":"u-1","name":"Ada Example","email":"ada@example.com",)"
        R"("avatarUrl":"https://example.com/a.png"},"organization":{"id":"org-1","name":"Example Org","slug":"example"},)"
        R"("teams":[{"id":"team-a","name":"Team A","role":"owner"},{"id":"team-b","name":"Team B","role":"member"}],)"
        R"("selectedTeamId":"team-a","errorCode":null,"message":null,"action":null})";
    EXPECT_EQ(status_events(), (std::vector<std::string>{authorizing, signed_in}));
    EXPECT_TRUE(harness.events->named(LOGIN_ERROR_EVENT).empty());
    EXPECT_EQ(harness.call("auth_status").json, signed_in);

    // What went over the wire: the request body, one accepted exchange (the PKCE check passed), the context call.
    auto log = service_->log();
    std::vector<std::string> paths;
    for (const auto& entry : log) paths.push_back(entry["path"]);
    // The checks below pick log entries by these positions: 0 is the sign-in request, 1 the
    // browser's visit, 2 the exchange and 3 the context call.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/desktop-auth/requests", "/authorize", "/api/desktop-auth/exchange",
                                               "/api/desktop/tessel/context"}));
    auto request = nlohmann::json::parse(log[0]["body"].get<std::string>());
    EXPECT_EQ(request["clientId"], "qova-tessel");
    EXPECT_EQ(request["appKind"], "tessel");
    EXPECT_EQ(request["platform"], "linux");
    EXPECT_EQ(request["deviceId"], manager->device_id());
    EXPECT_TRUE(std::regex_match(request["redirectUri"].get<std::string>(),
                                 std::regex(R"(^http://127\.0\.0\.1:[0-9]+/callback$)")));
    // No token exists yet when a sign-in is requested, so this first call goes out without an
    // authorization header.
    EXPECT_FALSE(log[0]["headers"].contains("authorization"));
    const std::string context_bearer = log[3]["headers"]["authorization"];
    // The context call carries the same access token twice, as the bearer value and in a header of
    // its own. The team header is absent because no team is selected until this call has answered.
    EXPECT_EQ("Bearer " + log[3]["headers"]["x-tauri-access-token"].get<std::string>(), context_bearer);
    EXPECT_FALSE(log[3]["headers"].contains("x-active-team-id"));
    auto exchange = nlohmann::json::parse(log[2]["body"].get<std::string>());

    // The tokens live in the credential entry only.
    auto secret = credentials->secret();
    ASSERT_TRUE(secret);
    // The entry is read back through read_tokens, so it must be well formed. Its values are then
    // used as the needles of the search below.
    auto tokens = read_tokens(*secret);
    ASSERT_TRUE(tokens);
    const std::string stored = read_file(store_file());
    EXPECT_EQ(nlohmann::json::parse(stored)["selectedTeamId"], "team-a");
    // Both sides go through parse and dump. The library's default object type sorts its keys, so
    // this compares contents and not the order in which they were written.
    EXPECT_EQ(nlohmann::json::parse(stored)["status"].dump(), nlohmann::json::parse(signed_in).dump());

    // Covers the short-lived values of the sign-in as well as the tokens: the authorization code,
    // the PKCE verifier and the state. Each one is searched for in the store file, in the log
    // entries and in the events. A new secret in the flow belongs in this list.
    const std::vector<std::string> secrets = {tokens->access_token, tokens->refresh_token, exchange["code"],
                                              exchange["codeVerifier"], request["state"]};
    for (const auto& s : secrets) {
        SCOPED_TRACE(s);
        EXPECT_EQ(stored.find(s), std::string::npos);
        for (const auto& entry : log::get_logs()) EXPECT_EQ(entry.message.find(s), std::string::npos) << entry.message;
        for (const auto& e : harness.events->all()) EXPECT_EQ(e.text.find(s), std::string::npos);
    }
}

// Walks one session through choosing a team, refreshes in which the team list changes, and
// sign-out. The steps build on each other, so their order matters: the selection is team-a, then
// team-b, then team-c, then none.
TEST_F(AccountServiceTest, TeamSelectionRefreshAndSignOut) {
    make_manager();
    sign_in();
    auto selected = harness.ok("auth_select_team", nlohmann::json{{"teamId", "team-b"}});
    EXPECT_EQ(selected["selectedTeamId"], "team-b");
    EXPECT_EQ(selected["phase"], "signed_in");
    const std::string file = read_file(store_file());
    EXPECT_EQ(nlohmann::json::parse(file)["selectedTeamId"], "team-b");

    // Team IDs are compared with case, so TEAM-B is unknown although team-b is listed. A refused
    // selection must leave the store file byte for byte as it was.
    EXPECT_EQ(harness.err("auth_select_team", nlohmann::json{{"teamId", "TEAM-B"}}),
              "The team TEAM-B is not available for this organization.");
    EXPECT_EQ(read_file(store_file()), file);
    EXPECT_EQ(harness.err("auth_select_team", nlohmann::json::object()),
              "invalid args `teamId` for command `auth_select_team`: command auth_select_team missing required key teamId");

    // A refresh keeps a selection that is still listed; a team that disappears hands the selection to the first.
    EXPECT_EQ(harness.ok("auth_refresh")["selectedTeamId"], "team-b");
    service_->configure(nlohmann::json::parse(
        R"({"organizations":[{"id":"org-1","name":"Example Org","teams":[{"id":"team-c","name":"C"}]}]})"));
    EXPECT_EQ(harness.ok("auth_refresh")["selectedTeamId"], "team-c");
    service_->configure(nlohmann::json::parse(R"({"organizations":[{"id":"org-1","name":"Example Org","teams":[]}]})"));
    // With no team to fall back on, the command still succeeds, and the trouble shows in the
    // status it returns. The stored selection is removed as a key, not left at its old value.
    auto empty = harness.ok("auth_refresh");
    EXPECT_EQ(empty["phase"], "error");
    EXPECT_EQ(empty["errorCode"], "WORKSPACE_CONTEXT_UNAVAILABLE");
    EXPECT_FALSE(nlohmann::json::parse(read_file(store_file())).contains("selectedTeamId"));

    // Copied now because sign-out clears the record, and the revoke request must be checked
    // against the token it was sent with. It also shows that the workspace error above did not
    // drop the session.
    const auto access = manager->tokens()->access_token;
    EXPECT_EQ(harness.call("auth_sign_out").json, SIGNED_OUT_TEXT);
    auto log = service_->log();
    // Revoke is the last request of a sign-out. It carries the token as bearer only, without the
    // second token header that the API calls send, and its body holds nothing but the device ID.
    const auto& revoke = log.back();
    EXPECT_EQ(revoke["path"], "/api/desktop-auth/revoke");
    EXPECT_EQ(revoke["headers"]["authorization"], "Bearer " + access);
    EXPECT_FALSE(revoke["headers"].contains("x-tauri-access-token"));
    EXPECT_EQ(nlohmann::json::parse(revoke["body"].get<std::string>()), (nlohmann::json{{"deviceId", manager->device_id()}}));
    EXPECT_FALSE(credentials->secret());
    const std::size_t requests = service_->log().size();
    EXPECT_EQ(harness.call("auth_sign_out").json, SIGNED_OUT_TEXT);
    EXPECT_EQ(service_->log().size(), requests);  // no session, no revoke
    // Signed out, a refresh publishes the signed-out status and sends nothing.
    EXPECT_EQ(harness.call("auth_refresh").json, SIGNED_OUT_TEXT);
    EXPECT_EQ(service_->log().size(), requests);
}

// A denial comes back through the browser callback and must end the attempt there: one error
// event, then one failure status, with no exchange and no stored credentials.
TEST_F(AccountServiceTest, DeniedSignInReportsOnceAsEventAndStatus) {
    service_->configure({{"authorize", "deny"}});
    make_manager();
    harness.ok("auth_begin_login");
    ASSERT_TRUE(harness.events->wait_for(LOGIN_ERROR_EVENT, 1));
    ASSERT_TRUE(harness.events->wait_for(STATUS_CHANGED_EVENT, 2));
    EXPECT_EQ(harness.events->named(LOGIN_ERROR_EVENT)[0].text, R"("Desktop authorization was denied.")");
    auto all = harness.events->all();
    // Three events in all: the authorizing status, the login error and the error status. An exact
    // count rules out a second report of the same denial.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].name, LOGIN_ERROR_EVENT);  // the event comes before the failure status
    EXPECT_EQ(all[2].text,
              R"({"phase":"error","user":null,"organization":null,"teams":[],"selectedTeamId":null,"errorCode":null,)"
              R"("message":"Desktop authorization was denied.","action":{"label":"Try again","url":null}})");
    EXPECT_FALSE(credentials->secret());
    EXPECT_EQ(service_->count("/api/desktop-auth/exchange"), 0u);
}

TEST_F(AccountServiceTest, CancelBeginTwiceAndTimeOut) {
    // This browser only records that it was opened. The attempt therefore stays pending until it
    // is cancelled or times out.
    auto idle = std::make_shared<test::IdleBrowser>();
    make_manager(idle);
    // A recognizable status that differs from the signed-out default. Without it, the list of
    // events below could not tell restoring the earlier status from resetting to the default.
    AuthStatus before = default_auth_status();
    before.phase = AuthPhase::Error;
    before.message = "before";
    manager->publish_auth_status(before);

    // Cancelling with nothing running answers with the current status and publishes nothing.
    EXPECT_EQ(harness.call("auth_cancel_login").json, status_text(before));

    const std::string first = harness.call("auth_begin_login").json;
    ASSERT_TRUE(eventually([&] { return idle->count.load() == 1; }));
    // A second begin joins the running attempt: it gives the same answer, and the service still
    // sees one request.
    EXPECT_EQ(harness.call("auth_begin_login").json, first);
    EXPECT_EQ(service_->count("/api/desktop-auth/requests"), 1u);
    const std::string redirect =
        nlohmann::json::parse(service_->log()[0]["body"].get<std::string>())["redirectUri"].get<std::string>();
    const auto port = std::stoi(redirect.substr(redirect.rfind(':') + 1));

    // A preconnect that never sends does not hold the attempt: cancel still ends it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket idle_socket(io);
    idle_socket.connect({boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(port)});

    // The command answers with the signed-out status, which is published too. When the attempt has
    // wound down, the status from before the sign-in is published again, which makes four events:
    // before, authorizing, signed out, before.
    EXPECT_EQ(harness.call("auth_cancel_login").json, SIGNED_OUT_TEXT);
    ASSERT_TRUE(harness.events->wait_for(STATUS_CHANGED_EVENT, 4));
    EXPECT_EQ(status_events(), (std::vector<std::string>{status_text(before), first, SIGNED_OUT_TEXT,
                                                         status_text(before)}));
    EXPECT_TRUE(harness.events->named(LOGIN_ERROR_EVENT).empty());
    // A refused connection proves that the callback listener is closed. This is polled because the
    // attempt may still be closing down after the command has answered, and each try uses a fresh
    // socket.
    ASSERT_TRUE(eventually([&] {
        boost::asio::ip::tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect({boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(port)}, ec);
        return ec == boost::asio::error::connection_refused;
    }));

    // The browser never comes back: the time-out text, as event and status.
    make_manager(idle, std::chrono::milliseconds(200));
    harness.ok("auth_begin_login");
    ASSERT_TRUE(harness.events->wait_for(LOGIN_ERROR_EVENT, 1));
    EXPECT_EQ(harness.events->named(LOGIN_ERROR_EVENT)[0].payload(), "Desktop authorization timed out. Start sign in again.");
}

// The sign-in page may live on another site than the service; the browser is only ever handed an https address.
TEST_F(AccountServiceTest, SignInOpensTheServicesHttpsPageWhereverItIsAndRefusesOtherSchemes) {
    struct Case {
        std::string address;
        bool opened;
    };
    // The scheme is matched without regard to case, and an accepted address reaches the browser
    // exactly as the service wrote it. An https address with no host is refused like a wrong
    // scheme, and so is an empty one.
    const std::vector<Case> cases = {
        {"https://sign-in.example.com/authorize?req=1", true},
        {"HTTPS://Sign-In.Example.com", true},
        {"http://127.0.0.1:9/authorize", false},
        {"file:///etc/passwd", false},
        {"qova-tessel://authorize", false},
        {"javascript:alert(1)", false},
        {"https:///authorize", false},
        {"", false},
    };
    // Events pile up over the whole loop, so each refused case waits for one login error more than
    // the last: 1 for the first and 6 for the last.
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        service_->script("/api/desktop-auth/requests", {{{"status", 200}, {"body", {{"authorizeUrl", c.address}}}}});
        auto idle = std::make_shared<test::IdleBrowser>();
        make_manager(idle);
        harness.ok("auth_begin_login");
        if (c.opened) {
            ASSERT_TRUE(eventually([&] { return idle->count.load() == 1; }));
            EXPECT_EQ(idle->opened, c.address);
            // The idle browser does not come back, so this attempt would otherwise keep waiting
            // while the next case builds its manager.
            auth_cancel_login(manager);
        } else {
            ASSERT_TRUE(harness.events->wait_for(LOGIN_ERROR_EVENT, ++refusals));
            EXPECT_EQ(harness.events->named(LOGIN_ERROR_EVENT).back().payload(),
                      "The authorization server returned a sign-in address that is not https.");
            // The address is checked before the opener is called, so a refused one does not reach
            // the browser at all.
            EXPECT_EQ(idle->count.load(), 0);
        }
    }
}

// Callers that find the token due at the same moment must share one renewal, and each must come
// back with the renewed token. Separate renewals would also compete over the refresh token, which
// changes with each one.
TEST_F(AccountServiceTest, TwentyConcurrentCallersCauseOneRefresh) {
    make_manager();
    sign_in();
    auto tokens = *manager->tokens();
    tokens.expires_at = system_now_ms() + 30'000;  // due: within the 60 s margin
    manager->replace_tokens(tokens);
    // The 0.3 s delay keeps the first renewal under way long enough for the other callers to
    // arrive and join it.
    service_->configure({{"refresh_delay", 0.3}});
    const std::size_t before = service_->count("/api/desktop-auth/refresh");
    std::vector<std::future<Expected<AuthRequestContext, AudioError>>> callers;
    for (int i = 0; i < 20; ++i) callers.push_back(runtime.start(authorized_context(manager, "Sign in to load TTS events.")));
    for (auto& caller : callers) {
        auto context = caller.get();
        ASSERT_TRUE(context) << context.error().display();
        EXPECT_EQ(context->team_id, "team-a");
        // Compared with the manager's current token, so a caller that was handed the old one fails
        // here.
        EXPECT_EQ(context->access_token, manager->tokens()->access_token);
    }
    EXPECT_EQ(service_->count("/api/desktop-auth/refresh") - before, 1u);
    EXPECT_NE(manager->tokens()->refresh_token, tokens.refresh_token);
    // The renewed record must reach the credential entry too. Otherwise a restart would load a
    // refresh token that has already been replaced.
    EXPECT_EQ(read_tokens(*credentials->secret())->access_token, manager->tokens()->access_token);

    // A token 90 s from expiry is not renewed.
    tokens = *manager->tokens();
    // 90 s is outside the 60 s margin, so the current token is used as it is and the refresh count
    // stays at one.
    tokens.expires_at = system_now_ms() + 90'000;
    manager->replace_tokens(tokens);
    ASSERT_TRUE(runtime.run(authorized_context(manager, "x")));
    EXPECT_EQ(service_->count("/api/desktop-auth/refresh") - before, 1u);
}

// A 401 answer leads to one forced renewal and one repeat with the new token. A second 401 is
// final, and a renewal that fails ends the call before any repeat.
TEST_F(AccountServiceTest, UnauthorizedAnswerLeadsToOneRenewalAndOneRepeat) {
    make_manager();
    sign_in();
    const std::string status_path = "/api/desktop/tessel/remote-input/status";
    // Calls to the status path first, renewals second. Both totals run on through the test.
    auto counts = [&] { return std::pair{service_->count(status_path), service_->count("/api/desktop-auth/refresh")}; };

    // One scripted answer only: the first call gets the 401, and the repeat falls through to the
    // service's normal reply.
    service_->script(status_path, {{{"status", 401}, {"body", ""}}});
    auto enabled = runtime.run(fetch_remote_input_status(manager));
    ASSERT_TRUE(enabled) << enabled.error().display();
    EXPECT_TRUE(*enabled);
    // Two calls and one renewal: the 401, the renewal, the repeat.
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::size_t>{2, 1}));
    auto log = service_->log();
    const auto& repeat = log.back();
    EXPECT_EQ(repeat["headers"]["x-active-organization-id"], "org-1");
    EXPECT_EQ(repeat["headers"]["x-active-team-id"], "team-a");
    // The repeat must be built afresh with the renewed token. Sending the first request again
    // unchanged would earn another 401.
    EXPECT_EQ(repeat["headers"]["authorization"], "Bearer " + manager->tokens()->access_token);

    service_->script(status_path, {{{"status", 401}, {"body", ""}}, {{"status", 401}, {"body", ""}}});
    enabled = runtime.run(fetch_remote_input_status(manager));
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().display(), "audio stream error: Could not check dashboard input availability. (401 Unauthorized)");
    // Both totals grow from 2 and 1 to 4 and 2. A third attempt would show as 5.
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::size_t>{4, 2}));

    // A forced renewal that fails ends the call with its own text, without the TURN prefix.
    service_->script(status_path.substr(0, status_path.rfind('/')) + "/ice", {{{"status", 401}, {"body", ""}}});
    service_->script("/api/desktop-auth/refresh", {{{"status", 401}, {"body", {{"error", {{"code", "UNAUTHORIZED"}}}}}}});
    auto ice = runtime.run(fetch_remote_input_ice(manager));
    ASSERT_FALSE(ice);
    EXPECT_EQ(ice.error().display(), "audio stream error: The Tessel session expired. Sign in again.");
}

TEST_F(AccountServiceTest, DashboardIceThroughTheService) {
    make_manager();
    sign_in();
    const std::string udp = "turn:turn.test:3478?transport=udp", tcp = "turn:turn.test:80?transport=tcp",
                      tls = "turns:turn.test:443?transport=tcp";
    service_->configure({{"ice",
                          {{"iceServers", nlohmann::json::array({{{"urls", {"stun:stun.test:3478"}}},
                                                                 {{"urls", {udp, tcp, tls}}, {"username", "u"}, {"credential", "p"}}})},
                           {"expiresAt", "2999-01-01T00:00:00Z"}}}});
    // The second argument lists the approved hosts. The same service answer passes here and is
    // refused below, where the list names other hosts.
    auto ice = runtime.run(fetch_remote_input_ice(manager, {"stun.test", "turn.test"}));
    ASSERT_TRUE(ice) << ice.error().display();
    EXPECT_EQ(ice->ice_servers.size(), 2u);
    // The refresh time is set 300,000 ms, five minutes, before the expiry, so that a new list can
    // be fetched while the old one still works.
    EXPECT_EQ(ice->expires_at_ms - ice->refresh_at_ms, 300'000u);
    EXPECT_EQ(service_->log().back()["body"], R"({"organizationId":"org-1","teamId":"team-a"})");

    auto wrong_hosts = runtime.run(fetch_remote_input_ice(manager, {"stun.other", "turn.other"}));
    ASSERT_FALSE(wrong_hosts);
    EXPECT_EQ(wrong_hosts.error().display(),
              "audio stream error: Qova Meridian dashboard input requires TURN configuration: an ICE server URL is not approved");

    // Signed out: the status names the missing organisation before the missing session.
    runtime.run(auth_sign_out(manager));
    auto signed_out = runtime.run(fetch_remote_input_status(manager));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().text(), "No organization is selected.");
}

// The dashboard host's admission ticket: the request and its context, one renewal and repeat after a 401, the
// service's own error text otherwise, and the answer's checks.
TEST_F(AccountServiceTest, AdmissionTicketThroughTheService) {
    make_manager();
    sign_in();
    const std::string path(rtc::SIGNALING_TICKET_PATH);
    const std::string prefix = "audio stream error: Qova Meridian dashboard input signaling admission failed: ";
    const nlohmann::json good = {{"ticket", "aa.bb.cc"}, {"expiresAt", "2999-01-01T00:00:00Z"}, {"aud", "uat"}};
    // A running total over the test. The expected values add up step by step: 0, 1, 3, 5, 6 and at
    // last 8.
    auto tickets = [&] { return service_->count(path); };

    // Lower-case letters make the room ID invalid. This is found before anything is sent, hence a
    // count of zero.
    auto invalid_room = runtime.run(rtc::request_admission_ticket("ab12cd", manager));
    ASSERT_FALSE(invalid_room);
    EXPECT_EQ(invalid_room.error().display(), prefix + "the room ID is invalid");
    EXPECT_EQ(tickets(), 0u);

    service_->script(path, {{{"status", 200}, {"body", good}}});
    auto ticket = runtime.run(rtc::request_admission_ticket("AB12CD", manager));
    ASSERT_TRUE(ticket) << ticket.error().display();
    EXPECT_EQ(ticket->ticket, "aa.bb.cc");
    EXPECT_EQ(ticket->aud, "uat");
    auto sent = service_->log().back();
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["body"], R"({"roomId":"AB12CD"})");
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + manager->tokens()->access_token);
    EXPECT_EQ(sent["headers"]["x-tauri-access-token"], manager->tokens()->access_token);
    EXPECT_EQ(sent["headers"]["x-active-organization-id"], "org-1");
    EXPECT_EQ(sent["headers"]["x-active-team-id"], "team-a");

    // 401, renewal, then the ticket.
    const auto renewals = service_->count("/api/desktop-auth/refresh");
    service_->script(path, {{{"status", 401}, {"body", ""}}, {{"status", 200}, {"body", good}}});
    EXPECT_TRUE(runtime.run(rtc::request_admission_ticket("AB12CD", manager)));
    // One ticket from before plus the 401 and its repeat make three.
    EXPECT_EQ(tickets(), 3u);
    EXPECT_EQ(service_->count("/api/desktop-auth/refresh"), renewals + 1);

    // Two 401s: the fallback text with the status; a 403 at once, without a second attempt.
    service_->script(path, {{{"status", 401}, {"body", ""}}, {{"status", 401}, {"body", ""}}});
    auto twice = runtime.run(rtc::request_admission_ticket("AB12CD", manager));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(),
              "audio stream error: Could not authorize dashboard input signaling. (401 Unauthorized)");
    EXPECT_EQ(tickets(), 5u);
    // The service's own message replaces the fallback text, and the status is not added to it. A
    // 403 is not answered with a renewal, so the count goes up by one only.
    service_->script(path, {{{"status", 403}, {"body", {{"error", {{"message", "Dashboard input is off."}}}}}}});
    auto refused = runtime.run(rtc::request_admission_ticket("AB12CD", manager));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "audio stream error: Dashboard input is off.");
    EXPECT_EQ(tickets(), 6u);

    service_->script(path, {{{"status", 200}, {"body", {{"ticket", "aa.bb.cc"}}}}});
    auto incomplete = runtime.run(rtc::request_admission_ticket("AB12CD", manager));
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().display(), prefix + "invalid publisher admission response: missing field `expiresAt`");
    // "aa.bb" has two parts where the good ticket "aa.bb.cc" has three. The other two fields are
    // present, so it is the shape of the ticket that is refused.
    service_->script(path, {{{"status", 200}, {"body", {{"ticket", "aa.bb"}, {"expiresAt", "2999-01-01T00:00:00Z"},
                                                        {"aud", "prod"}}}}});
    auto two_segments = runtime.run(rtc::request_admission_ticket("AB12CD", manager));
    ASSERT_FALSE(two_segments);
    EXPECT_EQ(two_segments.error().display(), prefix + "the API returned an invalid compact ticket");

    runtime.run(auth_sign_out(manager));
    auto signed_out = runtime.run(rtc::request_admission_ticket("AB12CD", manager));
    ASSERT_FALSE(signed_out);
    // The two malformed answers brought the count from 6 to 8. The signed-out call fails before it
    // sends anything, so it stays there.
    EXPECT_EQ(tickets(), 8u);
}

// A dashboard room's ICE list is fetched again only when forced or once its refresh time has come; a failed fetch
// keeps the list it had.
TEST_F(AccountServiceTest, DashboardIceRefreshKeepsTheListOnFailure) {
    make_manager();
    sign_in();
    const std::string ice_path = "/api/desktop/tessel/remote-input/ice";
    service_->configure({{"ice",
                          {{"iceServers", nlohmann::json::array({{{"urls", {"turn:turn.test:3478?transport=udp",
                                                                            "turn:turn.test:80?transport=tcp",
                                                                            "turns:turn.test:443?transport=tcp"}},
                                                                 {"username", "u"}, {"credential", "p"}}})},
                           {"expiresAt", "2999-01-01T00:00:00Z"}}}});
    // Pins the clock before the list's refresh time of 2,000,000. The sign-in above still ran on
    // the real clock.
    clock_ms = 1'000'000;
    // Starts with an empty server list, due for refresh at 2,000,000 and expiring at 3,000,000.
    // Being empty, it makes any change by a later fetch visible.
    rtc::IceSource source = rtc::DashboardIce{{}, 2'000'000, 3'000'000, manager, {"stun.test", "turn.test"}};
    const auto before = service_->count(ice_path);
    // Neither forced nor due, so the call succeeds without a request and leaves the list alone.
    ASSERT_TRUE(runtime.run(rtc::refresh_dashboard_turn(source, false)));
    EXPECT_EQ(service_->count(ice_path), before);
    EXPECT_TRUE(rtc::current_ice_servers(source).empty());
    service_->script(ice_path, {{{"status", 500}, {"body", ""}}});
    auto failed = runtime.run(rtc::refresh_dashboard_turn(source, true));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(rtc::current_ice_servers(source).empty());
    // After the failed fetch the old expiry is still in place too. A partial update would leave
    // the old list with times that do not belong to it.
    EXPECT_EQ(std::get<rtc::DashboardIce>(source).expires_at_ms, 3'000'000);

    // Equal to the refresh time, not past it, so this also fixes the boundary: the list is due at
    // that very millisecond.
    clock_ms = 2'000'000;  // the refresh time has come
    auto refreshed = runtime.run(rtc::refresh_dashboard_turn(source, false));
    ASSERT_TRUE(refreshed) << refreshed.error().display();
    // One server entry, although it holds three addresses; the list counts entries, not URLs.
    EXPECT_EQ(rtc::current_ice_servers(source).size(), 1u);
    const auto& dashboard = std::get<rtc::DashboardIce>(source);
    EXPECT_EQ(dashboard.expires_at_ms - dashboard.refresh_at_ms, 300'000);
    // Two requests in all: the forced one that failed and the one that was due. The early call
    // sent none.
    EXPECT_EQ(service_->count(ice_path), before + 2);
}

TEST_F(AccountServiceTest, SignOutDuringARefreshWins) {
    make_manager();
    sign_in();
    // The sign-in has already published its own events, so only the growth from here is checked.
    const std::size_t events_before = harness.events->named(STATUS_CHANGED_EVENT).size();
    service_->configure({{"refresh_delay", 0.5}});
    auto refreshing = runtime.start(refresh_tokens(manager));
    // Waits until the renewal has reached the service, where the delay holds it. Without this, the
    // sign-out could run first and there would be no race to test.
    ASSERT_TRUE(eventually([&] { return service_->count("/api/desktop-auth/refresh") == 1; }));
    runtime.run(auth_sign_out(manager));
    auto result = refreshing.get();
    // The renewal itself does not report an error. Its new tokens must be discarded all the same,
    // because storing them would sign the user back in, in memory and in the credential entry.
    EXPECT_TRUE(result);
    EXPECT_FALSE(manager->tokens());
    EXPECT_FALSE(credentials->secret());
    auto events = status_events();
    ASSERT_EQ(events.size(), events_before + 1);  // only the sign-out's
    EXPECT_EQ(events.back(), SIGNED_OUT_TEXT);
}

// The refresh starts while team-a is selected and finishes after the switch was requested. It must
// not write the selection it started with over the new one, so the status, the store file and the
// last event must all name team-b.
TEST_F(AccountServiceTest, TeamSwitchRacingARefreshKeepsTheSwitch) {
    make_manager();
    sign_in();
    auto tokens = *manager->tokens();
    tokens.expires_at = system_now_ms();  // due, so the refresh renews first (and takes its time)
    manager->replace_tokens(tokens);
    service_->configure({{"refresh_delay", 0.4}});
    auto refreshing = harness.start("auth_refresh");
    // The switch is started only once the renewal is known to be in flight, so the two commands
    // overlap.
    ASSERT_TRUE(eventually([&] { return service_->count("/api/desktop-auth/refresh") == 1; }));
    auto selecting = harness.start("auth_select_team", nlohmann::json{{"teamId", "team-b"}});
    auto refreshed = refreshing.get();
    auto selected = selecting.get();
    ASSERT_TRUE(refreshed.ok && selected.ok) << refreshed.json << selected.json;
    EXPECT_EQ(manager->auth_status_snapshot().selected_team_id, "team-b");
    EXPECT_EQ(nlohmann::json::parse(read_file(store_file()))["selectedTeamId"], "team-b");
    EXPECT_EQ(nlohmann::json::parse(status_events().back())["selectedTeamId"], "team-b");
}

TEST_F(AccountServiceTest, ServiceErrorsMapToStatuses) {
    make_manager();
    sign_in();
    // Kept as the starting point of each case, since some cases delete the tokens and all of them
    // publish a status.
    const auto signed_in = manager->auth_status_snapshot();
    const auto tokens = *manager->tokens();
    struct Case {
        ProtocolError error;
        AuthPhase phase;
        std::optional<std::string> error_code;
        std::string message;
        bool tokens_kept;
    };
    // Error codes are matched with case, so "unauthorized" counts as a passing fault and keeps the
    // session. So does UNAUTHORIZED when it is marked retryable; only the plain form signs out,
    // under the code REAUTH_REQUIRED. An empty message from the service is kept as it is and not
    // replaced by a default text.
    const std::vector<Case> cases = {
        {{"CLIENT_UPDATE_REQUIRED", std::nullopt, false}, AuthPhase::UpdateRequired, "CLIENT_UPDATE_REQUIRED",
         "Update Qova Tessel to continue.", true},
        {{"unauthorized", std::nullopt, false}, AuthPhase::SignedIn, std::nullopt,
         "The Qova service is unavailable right now; live audio can continue.", true},
        {{"UNAUTHORIZED", std::nullopt, true}, AuthPhase::SignedIn, std::nullopt,
         "The Qova service is unavailable right now; live audio can continue.", true},
        {{"SESSION_REVOKED", "", false}, AuthPhase::SignedOut, "SESSION_REVOKED", "", false},
        {{"UNAUTHORIZED", std::nullopt, false}, AuthPhase::SignedOut, "REAUTH_REQUIRED",
         "This desktop session expired. Authorize this device again.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.code.value_or("") + (c.error.retryable ? " retryable" : ""));
        manager->replace_tokens(tokens);
        manager->publish_auth_status(signed_in);
        AuthStatus status = map_server_error(*manager, c.error);
        EXPECT_EQ(status.phase, c.phase);
        EXPECT_EQ(status.error_code, c.error_code);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(manager->tokens().has_value(), c.tokens_kept);
        EXPECT_EQ(credentials->secret().has_value(), c.tokens_kept);
        // The returned status must also be the published one, so callers need not publish it
        // again.
        EXPECT_EQ(manager->auth_status_snapshot(), status);
    }
}

const std::string TICKET_PATH = "/api/desktop/tessel/tts-ticket";
const std::string EVENTS_PATH = "/api/desktop/tessel/tts-events";

// An answer that passes every check, though it is written awkwardly: the scheme is in capitals,
// and " EN_us " has to match the requested "en-us". The refused cases below each change one thing
// in it, so a failure points at that change.
nlohmann::json ticket_answer() {
    return {{"websocketUrl", "WSS://media.test/ws?x=1"},
            {"token", "media-token"},
            {"demandWsUrl", "wss://demand.test/ws"},
            {"demandEventId", "dev-1"},
            {"demandTicket", "demand-token"},
            {"demandClientId", "client-1"},
            {"eventId", "ev-1"},
            {"language", " EN_us "},
            {"expiresAt", "2999-01-01T00:00:00Z"},
            {"format", {{"encoding", "pcm_s16le"}, {"sampleRate", 24000}, {"channels", 1}}}};
}

TEST_F(AccountServiceTest, TtsTicketRequestSendsTheContextAndChecksTheAnswer) {
    make_manager();
    sign_in();
    // The 401 comes first, so the accepted ticket is already the second attempt. This also covers
    // the renewal and the headers of the repeat.
    service_->script(TICKET_PATH, {{{"status", 401}, {"body", ""}}, {{"status", 200}, {"body", ticket_answer()}}});
    auto ticket = runtime.run(net::request_tts_ticket(manager, "ev-1", "en-us"));
    ASSERT_TRUE(ticket) << ticket.error().message;
    EXPECT_EQ(ticket->ws_url, "WSS://media.test/ws?x=1") << "kept as written";
    EXPECT_EQ(ticket->ticket, "media-token");
    EXPECT_EQ(ticket->language, " EN_us ") << "kept as received";
    EXPECT_FALSE(ticket->provider.has_value());
    EXPECT_EQ(service_->count(TICKET_PATH), 2u);
    EXPECT_EQ(service_->count("/api/desktop-auth/refresh"), 1u);
    auto sent = service_->log().back();
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["body"], R"({"eventId":"ev-1","lang":"en-us","organizationId":"org-1","teamId":"team-a"})");
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + manager->tokens()->access_token);
    EXPECT_EQ(sent["headers"]["x-tauri-access-token"], manager->tokens()->access_token);
    EXPECT_EQ(sent["headers"]["x-active-organization-id"], "org-1");
    EXPECT_EQ(sent["headers"]["x-active-team-id"], "team-a");

    struct Case {
        const char* name;
        nlohmann::json answers;
        net::TtsTicketError error;
    };
    // Copies the valid answer, sets one key and wraps the result as a script with a single 200
    // answer. A key that is not there yet, such as "url", is added beside the others.
    auto with = [](const char* key, nlohmann::json value) {
        nlohmann::json body = ticket_answer();
        body[key] = std::move(value);
        return nlohmann::json::array({{{"status", 200}, {"body", body}}});
    };
    // Each case gives the service's answers and the expected message with its retryable flag.
    // "url" and "websocketUrl" are read as the same field, so having both is a duplicate. 24000.0
    // is refused for its type, though its value is right, and "en" does not match "en-us". Only
    // the service's own error body sets the flag here.
    const std::vector<Case> cases = {
        {"two 401s", {{{"status", 401}, {"body", ""}}, {{"status", 401}, {"body", ""}}},
         {"Could not start the TTS stream. (401 Unauthorized)", false}},
        {"error body", {{{"status", 503}, {"body", {{"error", {{"message", "Busy."}, {"retryable", true}}}}}}},
         {"Busy.", true}},
        {"not JSON", {{{"status", 200}, {"body", "<html>"}}}, {"Invalid TTS ticket response: ", false}},
        {"url beside wsUrl", with("url", "wss://other/ws"), {"Invalid TTS ticket response: duplicate field `wsUrl`", false}},
        {"format with a fraction", with("format", {{"encoding", "pcm_s16le"}, {"sampleRate", 24000.0}, {"channels", 1}}),
         {"Invalid TTS ticket response: invalid type: floating point `24000.0`, expected u32", false}},
        {"no demandClientId", with("demandClientId", nullptr),
         {"Invalid TTS ticket response: invalid type: null, expected a string", false}},
        {"plain ws", with("websocketUrl", "ws://media.test/ws"),
         {"The TTS ticket is missing a secure WebSocket URL or token.", false}},
        {"other language", with("language", "en"), {"The TTS ticket does not match the requested mono 24 kHz stream.", false}},
        {"stereo", with("format", {{"encoding", "pcm_s16le"}, {"sampleRate", 24000}, {"channels", 2}}),
         {"The TTS ticket does not match the requested mono 24 kHz stream.", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->script(TICKET_PATH, c.answers);
        auto refused = runtime.run(net::request_tts_ticket(manager, "ev-1", "en-us"));
        ASSERT_FALSE(refused);
        // The JSON parser's own words follow the prefix, so only the beginning is compared. The
        // length check makes sure that some detail does follow.
        if (std::string(c.name) == "not JSON") {
            EXPECT_EQ(refused.error().message.rfind(c.error.message, 0), 0u) << refused.error().message;
            EXPECT_GT(refused.error().message.size(), c.error.message.size());
            EXPECT_FALSE(refused.error().retryable);
        } else {
            EXPECT_EQ(refused.error(), c.error);
        }
    }

    // A forced renewal that fails is worth retrying; a missing context is not.
    service_->script(TICKET_PATH, {{{"status", 401}, {"body", ""}}});
    service_->script("/api/desktop-auth/refresh", {{{"status", 401}, {"body", {{"error", {{"code", "UNAUTHORIZED"}}}}}}});
    auto renewal = runtime.run(net::request_tts_ticket(manager, "ev-1", "en-us"));
    ASSERT_FALSE(renewal);
    EXPECT_EQ(renewal.error(), (net::TtsTicketError{"audio stream error: The Tessel session expired. Sign in again.", true}));
    runtime.run(auth_sign_out(manager));
    auto signed_out = runtime.run(net::request_tts_ticket(manager, "ev-1", "en-us"));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), (net::TtsTicketError{"audio stream error: No organization is selected.", false}));
}

// Checks how the service's loose event list becomes the command's fixed form, and then each way
// the request can fail.
TEST_F(AccountServiceTest, TtsEventsCommandAnswersFromTheService) {
    make_manager();
    sign_in();
    // The two events are written differently on purpose: one uses id and name, the other eventId
    // and title. They also come in the opposite order to the expected reply.
    service_->script(EVENTS_PATH,
                     {{{"status", 401}, {"body", ""}},
                      {{"status", 200},
                       {"body", {{"events", {{{"id", "e2"}, {"name", "Zeta"}, {"languages", {"en_US", "de"}}},
                                             {{"eventId", "e1"}, {"title", "Alpha"}, {"status", "LIVE"}}}}}}}});
    auto reply = harness.call("tts_events");
    ASSERT_TRUE(reply.ok) << reply.json;
    // Alpha comes before Zeta, and "en_US" and "de" become "de" and "en-us", sorted, with the
    // first as the default language. LIVE turns into isLive true, while an event without a status
    // gets null, not false.
    EXPECT_EQ(reply.json,
              R"([{"id":"e1","name":"Alpha","languages":[],"provider":null,"isLive":true,"ready":null,)"
              R"("readinessMessage":null,"defaultLanguage":null},)"
              R"({"id":"e2","name":"Zeta","languages":[{"code":"de","label":"de"},{"code":"en-us","label":"en-us"}],)"
              R"("provider":null,"isLive":null,"ready":null,"readinessMessage":null,"defaultLanguage":"de"}])");
    auto sent = service_->log().back();
    EXPECT_EQ(sent["method"], "GET");
    // A GET has no body, so the organization and the team travel in the query as well as in the
    // headers.
    EXPECT_EQ(sent["query"], "organizationId=org-1&teamId=team-a");
    EXPECT_EQ(sent["headers"]["x-active-team-id"], "team-a");
    EXPECT_EQ(service_->count(EVENTS_PATH), 2u);

    service_->script(EVENTS_PATH, {{{"status", 401}, {"body", ""}}, {{"status", 401}, {"body", ""}}});
    EXPECT_EQ(harness.err("tts_events"), "audio stream error: Could not load TTS events. (401 Unauthorized)");
    // The JSON breaks off after the key. Only the start of the message is compared, because the
    // rest is the parser's wording.
    service_->script(EVENTS_PATH, {{{"status", 200}, {"body", "{\"events\": "}}});
    EXPECT_EQ(harness.err("tts_events").rfind("audio stream error: Invalid TTS event response: ", 0), 0u);
    // This is well-formed JSON, but "events" holds an object where a list is needed, so it gets a
    // message of its own.
    service_->script(EVENTS_PATH, {{{"status", 200}, {"body", {{"events", {{"id", "e"}}}}}}});
    EXPECT_EQ(harness.err("tts_events"), "audio stream error: Invalid TTS event list.");

    // Organisation and team kept, token record gone: the signed-out text of this request.
    manager->delete_stored_tokens();
    EXPECT_EQ(harness.err("tts_events"), "audio stream error: Sign in to load TTS events.");
    // Sign-out also clears the organization. That is checked before the session, so the text
    // changes from the missing sign-in to the missing organization.
    runtime.run(auth_sign_out(manager));
    EXPECT_EQ(harness.err("tts_events"), "audio stream error: No organization is selected.");
}

}  // namespace
}  // namespace tessel::account
