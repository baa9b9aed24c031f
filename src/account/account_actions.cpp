// Sign-in start and cancel, and sign-out. See account_actions.h.
#include "account/account_actions.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "account/browser_sign_in.h"
#include "account/service_protocol.h"

namespace tessel::account {

namespace asio = boost::asio;

// Starts, cancels and ends a session through the shared manager. The manager's one pending sign-in
// slot decides who may act: a start has to claim it before the authorizing status goes out, and a
// cancel publishes only if it empties it. The spawned task gets the status from before the start,
// together with the signal that a cancel fires. Sign-out leaves that slot alone and works on the
// tokens.
AuthStatus auth_begin_login(const SharedAuthManager& manager) {
    AuthStatus previous = manager->auth_status_snapshot();
    auto strand = asio::make_strand(manager->services().executor);
    auto shot = std::make_shared<async::OneShot>(strand);
    if (!manager->start_pending_sign_in(shot)) return previous;
    AuthStatus authorizing = previous;
    authorizing.phase = AuthPhase::Authorizing;
    authorizing.message = "Finish signing in in your browser.";
    authorizing.action.reset();
    AuthStatus published = manager->publish_auth_status(std::move(authorizing));
    asio::co_spawn(strand, sign_in_task(std::move(previous), manager, std::move(shot)), asio::detached);
    return published;
}

AuthStatus auth_cancel_login(const SharedAuthManager& manager) {
    // The signed-out status goes out before the attempt wakes, so the attempt's own publication (the status from
    // before the sign-in) always comes second.
    return manager->publish_from_current_if([&manager](const AuthStatus&) -> std::optional<AuthStatus> {
        if (!manager->cancel_pending_sign_in()) return std::nullopt;
        return default_auth_status();
    });
}

// The manager is taken by value so that the coroutine frame keeps it alive across the wait for the
// service.
asio::awaitable<AuthStatus> auth_sign_out(SharedAuthManager manager) {
    if (auto tokens = manager->tokens()) {
        ServiceRequest revoke;
        revoke.method = HttpMethod::Post;
        revoke.target = REVOKE_PATH;
        revoke.headers = {bearer_header(tokens->access_token)};
        revoke.json_body = nlohmann::json{{"deviceId", manager->device_id()}}.dump();
        auto sending = manager->http().send(std::move(revoke));
        (void)co_await std::move(sending);
    }
    // Deleting also raises the token generation, so a later store_tokens call that still expects
    // the older one is refused and cannot bring the session back.
    manager->delete_stored_tokens();
    co_return manager->publish_auth_status(default_auth_status());
}

}  // namespace tessel::account
