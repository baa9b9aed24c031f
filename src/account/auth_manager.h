// The account's one shared state: the device id, the session's token record (with its generation), the current
// sign-in status, the running browser sign-in's cancel handle, the refresh lock, and the store file and credential
// entry where sign-in state outlives the process. Created once at start-up (init_auth_manager) and shared by the
// account commands, the sign-in task, the TTS client and the dashboard input calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "account/account_facilities.h"
#include "account/auth_status.h"
#include "account/auth_tokens.h"
#include "account/desktop_service_client.h"
#include "async/fifo_async_mutex.h"
#include "async/one_shot.h"
#include "core/app_handle.h"

namespace tessel::account {

inline constexpr std::string_view AUTH_LOG_TARGET = "qova_tessel_lib::auth";
inline constexpr std::string_view STATUS_CHANGED_EVENT = "auth://status_changed";
inline constexpr std::string_view LOGIN_ERROR_EVENT = "auth://login_error";

// Milliseconds since the Unix epoch, 0 for a clock before 1970.
std::uint64_t system_now_ms();
// The computer's host name, none when it cannot be read or is not valid UTF-8.
std::optional<std::string> system_host_name();

// Everything the manager is made from. The shell, app or a test fills it.
struct AuthServices {
    AppHandle app;                                  // "auth://status_changed" and "auth://login_error" go here
    std::shared_ptr<KeyValueStore> store;           // "tessel-auth.json" of the shell's store facility
    std::shared_ptr<CredentialStore> credentials;   // the (app.qova.tessel, desktop-auth) entry
    std::shared_ptr<UrlOpener> opener;              // the system browser
    boost::asio::any_io_executor executor;          // where the sign-in task runs
    DesktopServiceConfig service = default_desktop_service_config();
    std::string app_version;                        // empty: the program's version
    std::function<std::uint64_t()> now_ms = system_now_ms;
    std::function<std::optional<std::string>()> host_name = system_host_name;
    std::chrono::milliseconds browser_wait{900'000};        // how long a sign-in waits for the browser
    std::chrono::milliseconds callback_read_limit{30'000};  // how long one callback connection may take to send
};

class AuthManager;
using SharedAuthManager = std::shared_ptr<AuthManager>;

// Opens the store, loads or makes the device id, restores the token record and chooses the start status (not
// published). A new device id that cannot be saved is logged and kept for this run. Fails without a store, or with
// the HTTP client's text.
Expected<SharedAuthManager, std::string> init_auth_manager(AuthServices services);

// Threads: any thread but a real-time one may call every method; the account commands (all asynchronous), the
// sign-in and refresh tasks, the TTS client and the dashboard calls do so from the run time's workers. Each state
// (tokens, status, pending sign-in) sits behind a short lock of its own, taken alone. The calls that write sign-in
// state out block on I/O and are never made from the main thread: replace_tokens, store_tokens and
// delete_stored_tokens write the keyring entry (in generation order), remember_selected_team and the publish_*
// calls save the store file (and publishing emits "auth://status_changed"). refresh_lock and workspace_lock are
// asynchronous locks, awaited on the workers, never blocked on.
class AuthManager {
public:
    const std::string& device_id() const { return device_id_; }
    const DesktopServiceClient& http() const { return *http_; }
    const AuthServices& services() const { return services_; }
    std::uint64_t now_ms() const { return services_.now_ms(); }

    // The token record: copies only; the generation is raised by every store and deletion.
    std::optional<AuthTokens> tokens() const;
    std::uint64_t token_generation() const { return token_generation_.load(); }
    void replace_tokens(AuthTokens tokens);
    // Stores only while the generation still equals `expected`; true when stored.
    bool store_tokens(std::uint64_t expected, AuthTokens tokens);
    void delete_stored_tokens();
    // The access token expires within the next 60 s (false without a token record).
    bool token_needs_refresh() const;

    // "selectedTeamId" of the store file: set (with an id) or removed, then saved; failures ignored.
    void remember_selected_team(const std::optional<std::string>& team_id);
    // The stored team choice when it is a JSON string.
    std::optional<std::string> stored_selected_team() const;

    // Makes the status current, stores it under "status" and emits "auth://status_changed". Publications are
    // serialised, so the store and the front-end always end on the status that memory holds.
    AuthStatus publish_auth_status(AuthStatus status);
    // Builds the status to publish from the current one while no other publication can come in between.
    AuthStatus publish_from_current(const std::function<AuthStatus(AuthStatus)>& change);
    // The same, but publishes nothing (and returns the current status) when `change` gives none.
    AuthStatus publish_from_current_if(const std::function<std::optional<AuthStatus>(const AuthStatus&)>& change);
    AuthStatus auth_status_snapshot() const;

    // The running sign-in's cancel handle.
    struct PendingSignIn {
        std::shared_ptr<async::OneShot> shot;
        std::unique_ptr<async::OneShot::Sender> sender;
    };
    // Puts a new handle in when none is held; false when a sign-in runs.
    bool start_pending_sign_in(std::shared_ptr<async::OneShot> shot);
    // Takes out and fires the held handle; false when none was held.
    bool cancel_pending_sign_in();
    // Drops the handle when it is this attempt's own.
    void finish_pending_sign_in(const std::shared_ptr<async::OneShot>& shot);

    async::FifoAsyncMutex& refresh_lock() { return refresh_lock_; }
    // Serialises workspace refreshes and team selection, so a refresh never publishes over a newer switch.
    async::FifoAsyncMutex& workspace_lock() { return workspace_lock_; }

    AuthManager(AuthServices services, std::string device_id, std::shared_ptr<DesktopServiceClient> http,
                std::optional<AuthTokens> tokens, AuthStatus start);

private:
    void write_credentials(std::uint64_t generation, const std::optional<AuthTokens>& tokens);

    AuthServices services_;
    std::string device_id_;
    std::shared_ptr<DesktopServiceClient> http_;

    mutable std::mutex tokens_mutex_;
    std::optional<AuthTokens> tokens_;
    std::atomic<std::uint64_t> token_generation_{0};
    // Credential writes follow the slot in generation order.
    std::mutex credentials_mutex_;
    std::uint64_t credentials_generation_ = 0;

    mutable std::mutex status_mutex_;
    AuthStatus current_status_;
    std::mutex publish_mutex_;

    std::mutex pending_mutex_;
    std::optional<PendingSignIn> pending_sign_in_;

    async::FifoAsyncMutex refresh_lock_;
    async::FifoAsyncMutex workspace_lock_;
};

// A device id: "tauri-qova-tessel-" and 24 characters, the first a letter, the rest base-36 digits.
std::string generate_device_id(std::uint64_t now_ms, std::string_view host_fingerprint);
// A stored value counts as a device id: a text of at least 18 characters beginning with the prefix.
bool is_device_id(const nlohmann::json& value);

}  // namespace tessel::account
