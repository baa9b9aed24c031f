// The account on a real Secret Service (gnome-keyring on a private session bus, see with_keyring.sh): the token
// record as secret-tool sees it, its deletion, and what a restart restores from it. With TESSEL_ACCOUNT_BROWSER set,
// also the whole sign-in in headless chromium against the fake desktop service, the tokens landing in the keyring.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "account/account_actions.h"
#include "account/service_protocol.h"
#include "account_harness.h"
#include "eventually.h"
#include "platform/secret/secret_service_store.h"
#include "recording_emitter.h"
#include "support/real_component.h"

namespace tessel::account {
namespace {

using test::eventually;

using test::command_output;

// The token record as secret-tool prints it, and its exit status.
std::pair<std::string, int> lookup() {
    // The two attributes must equal the names that `make_manager` hands to
    // `make_secret_service_store`, or the lookup would miss the record. Error output is dropped so
    // that `out` holds the secret alone.
    auto found = command_output("secret-tool lookup service app.qova.tessel account desktop-auth 2>/dev/null");
    return {found.out, found.status};
}

// The temporary folder is new for each test, but the keyring entry outlives a test, so `SetUp`
// clears it. A restart is played by calling `make_manager` again: the new manager finds the same
// store file and the same entry.
class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) { TESSEL_REAL_COMPONENT_MISSING("run through with_keyring.sh"); }
        // The exit status is ignored, since there may be nothing to clear.
        command_output("secret-tool clear service app.qova.tessel account desktop-auth");
    }

    SharedAuthManager make_manager(std::shared_ptr<UrlOpener> opener = nullptr,
                                   DesktopServiceConfig config = {"https://127.0.0.1:9", "", std::chrono::seconds(20)}) {
        AuthServices services;
        services.app = AppHandle(emitter);
        services.store = test::account_store_file(folder.path() / "tessel-auth.json");
        services.credentials = make_secret_service_store("app.qova.tessel", "desktop-auth");
        services.opener = std::move(opener);
        services.executor = runtime.executor();
        services.service = std::move(config);
        auto made = init_auth_manager(std::move(services));
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return *made;
    }

    // Members are destroyed in reverse order, so the runtime stops and joins its threads before
    // the folder with the store file is removed.
    test::TempFolder folder;
    test::AccountRuntime runtime;
    std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
};

TEST_F(KeyringTest, TokenRecordLivesInTheKeyringAndComesBackAfterARestart) {
    auto manager = make_manager();
    EXPECT_FALSE(manager->tokens());
    const AuthTokens tokens{"access-1", "refresh-1", 1'700'000'000'000};
    // No wait follows this call: the test requires the record to be in the keyring by the time it
    // returns.
    manager->replace_tokens(tokens);
    auto [secret, found] = lookup();
    EXPECT_EQ(found, 0);
    EXPECT_EQ(secret, tokens_json(tokens));

    // The first manager still exists, but the second is given only the folder and the keyring
    // entry, so equal tokens must have come from storage.
    auto restarted = make_manager();
    ASSERT_TRUE(restarted->tokens());
    EXPECT_EQ(*restarted->tokens(), tokens);

    restarted->delete_stored_tokens();
    auto [gone, missing] = lookup();
    // A missing entry gives empty output and a non-zero exit status; checking both tells it from
    // an entry holding an empty secret.
    EXPECT_EQ(gone, "");
    EXPECT_NE(missing, 0);
    EXPECT_FALSE(make_manager()->tokens());
}

// Outside writers may use the positional array form or add unknown members. A negative, fractional
// or missing expiry makes the whole record unreadable, and the manager then starts without tokens.
TEST_F(KeyringTest, SecretsWrittenByOthersAreReadByTheRecordRules) {
    struct Case {
        const char* secret;
        std::optional<AuthTokens> restored;
    };
    const std::vector<Case> cases = {
        {R"(["a","r",7])", AuthTokens{"a", "r", 7}},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":7,"extra":true})", AuthTokens{"a", "r", 7}},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":-7})", std::nullopt},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":7.5})", std::nullopt},
        {R"({"accessToken":"a","refreshToken":"r"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        // `printf '%s'` adds no newline and leaves percent signs alone. The single quotes hold
        // because no case contains one. The pipe's status is that of `secret-tool`, so a failed
        // store stops the test.
        const std::string command = std::string("printf '%s' '") + c.secret +
                                    "' | secret-tool store --label=test service app.qova.tessel account desktop-auth";
        ASSERT_EQ(command_output(command).status, 0);
        EXPECT_EQ(make_manager()->tokens(), c.restored);
    }
}

// A browser that follows the authorize address in headless chromium (trusting the test CA through its NSS store).
class ChromiumBrowser : public UrlOpener {
public:
    // The thread uses this object's members, and destroying a joinable `std::thread` ends the
    // program, so the destructor waits for chromium to exit.
    ~ChromiumBrowser() override {
        if (thread_.joinable()) thread_.join();
    }
    // Returns at once while chromium runs on the thread. Call it once per object: assigning to a
    // thread that is still joinable ends the program. The address sits in single quotes so that
    // the shell does not split it at `&`.
    Expected<void, std::string> open(const std::string& url) override {
        thread_ = std::thread([this, url] {
            const std::string dom = command_output("chromium --headless --no-sandbox --disable-gpu --no-first-run "
                                                   "--disable-background-networking --user-data-dir=\"$HOME/chromium\" "
                                                   "--dump-dom '" + url + "' 2>/dev/null").out;
            // The lock is taken only after chromium has exited, so polling `done` never waits for
            // the browser. Text and flag change together, so a true `done` means `dom` is
            // complete.
            std::lock_guard hold(mutex_);
            dom_ = dom;
            done_ = true;
        });
        return {};
    }
    bool done() {
        std::lock_guard hold(mutex_);
        return done_;
    }
    std::string dom() {
        std::lock_guard hold(mutex_);
        return dom_;
    }

private:
    std::mutex mutex_;
    std::thread thread_;
    std::string dom_;
    bool done_ = false;
};

TEST_F(KeyringTest, BrowserSignInInHeadlessChromium) {
    if (std::getenv("TESSEL_ACCOUNT_BROWSER") == nullptr) GTEST_SKIP() << "set TESSEL_ACCOUNT_BROWSER to drive chromium";
    // Declared first so that it is destroyed last, after the managers and the browser that talk to
    // it.
    test::FakeDesktopService service;
    const std::string nss = "sql:$HOME/.pki/nssdb";
    // The database must exist before the certificate is added, and both steps must precede the
    // chromium start. The trust flags `C,,` accept the test CA for TLS servers only.
    ASSERT_EQ(command_output("mkdir -p $HOME/.pki/nssdb && certutil -d " + nss + " -N --empty-password").status, 0);
    ASSERT_EQ(command_output("certutil -d " + nss + " -A -t C,, -n tessel-test-ca -i '" + service.ca_file() + "'").status, 0);

    auto chromium = std::make_shared<ChromiumBrowser>();
    auto manager = make_manager(chromium, service.service_config());
    auth_begin_login(manager);
    // The browser exits after dumping its final page. The status below is read without another
    // wait, so sign-in must be settled by the time that page is complete.
    ASSERT_TRUE(eventually([&] { return chromium->done(); }, std::chrono::seconds(120)));
    const std::string dom = chromium->dom();
    EXPECT_NE(dom.find("Login complete"), std::string::npos) << dom.substr(0, 400);
    EXPECT_NE(dom.find("Connected"), std::string::npos);

    auto status = manager->auth_status_snapshot();
    EXPECT_EQ(status.phase, AuthPhase::SignedIn);
    EXPECT_EQ(status.selected_team_id, "team-a");
    auto [secret, found] = lookup();
    ASSERT_EQ(found, 0);
    auto tokens = read_tokens(secret);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*manager->tokens(), *tokens);
    // One exchange request is allowed for the whole sign-in; a repeated one would fail here.
    EXPECT_EQ(service.count("/api/desktop-auth/exchange"), 1u);
    EXPECT_TRUE(emitter->named(std::string(LOGIN_ERROR_EVENT)).empty());

    // The session survives a restart, signed in with its workspace.
    auto restarted = make_manager(nullptr, service.service_config());
    EXPECT_EQ(restarted->auth_status_snapshot().phase, AuthPhase::SignedIn);
    EXPECT_EQ(*restarted->tokens(), *tokens);
}

}  // namespace
}  // namespace tessel::account
