// Token renewal and session errors. See token_refresh.h.
#include "account/token_refresh.h"

namespace tessel::account {

namespace asio = boost::asio;

namespace {

constexpr std::string_view SESSION_EXPIRED_TEXT = "The Tessel session expired. Sign in again.";

// Renewed tokens alone do not make a usable session. With a team context the status returns to
// SignedIn and loses whatever error an earlier failure left; without one it stays unavailable and
// asks for an account refresh.
AuthStatus renewed_status(AuthStatus status) {
    if (has_team_context(status)) {
        status.phase = AuthPhase::SignedIn;
        status.error_code.reset();
        status.message.reset();
        status.action.reset();
        return status;
    }
    return workspace_unavailable_status(
        std::move(status),
        "Your session was renewed, but your team context has not loaded. Refresh your account before starting audio.");
}

// Built from the default status, not the current one, so nothing of the dropped session carries
// over into what is published.
AuthStatus session_dropped_status(std::string error_code, std::string message) {
    AuthStatus status = default_auth_status();
    status.error_code = std::move(error_code);
    status.message = std::move(message);
    status.action = AuthAction{"Authorize this device", std::nullopt};
    return status;
}

}  // namespace

asio::awaitable<Expected<void, ProtocolError>> refresh_tokens(SharedAuthManager manager) {
    // Must be read before waiting for the lock. If two callers start at generation 7 and the first
    // stores new tokens, the second wakes, sees another number and returns success without
    // spending the new refresh token. Read after the wait, the number would match and each queued
    // caller would send its own request.
    const std::uint64_t start = manager->token_generation();
    if (!manager->tokens()) co_return Unexpected(ProtocolError{});

    auto locking = manager->refresh_lock().lock();
    co_await std::move(locking);
    async::AsyncLockGuard held(manager->refresh_lock());

    if (manager->token_generation() != start) co_return Expected<void, ProtocolError>{};
    // Read again under the lock, since the check above ran before a wait during which the tokens
    // could change.
    auto tokens = manager->tokens();
    if (!tokens) co_return Unexpected(ProtocolError{});
    const std::string previous_refresh = tokens->refresh_token;

    ServiceRequest request;
    request.method = HttpMethod::Post;
    request.target = REFRESH_PATH;
    request.json_body = nlohmann::json{{"refreshToken", previous_refresh}}.dump();
    auto sending = manager->http().send(std::move(request));
    ServiceResult answer = co_await std::move(sending);
    // A failed transport, a missing body and an unreadable one all give the empty error. It has no
    // code, so map_server_error treats it as an unreachable service and keeps the stored tokens.
    if (!answer) co_return Unexpected(ProtocolError{});
    if (!answer->success()) co_return Unexpected(read_json_response(*answer));
    if (!answer->body) co_return Unexpected(ProtocolError{});
    auto response = read_refresh_response(*answer->body);
    if (!response) co_return Unexpected(ProtocolError{});

    AuthTokens renewed = build_token_record(std::move(response->access_token), response->refresh_token,
                                            previous_refresh, response->expires_in, manager->now_ms());
    // The record is offered for the generation the renewal began with. If the store refuses it,
    // the record is discarded, nothing is published and the caller still gets success, so callers
    // must take the tokens from the manager afterwards.
    if (!manager->store_tokens(start, std::move(renewed))) co_return Expected<void, ProtocolError>{};
    manager->publish_from_current(renewed_status);
    co_return Expected<void, ProtocolError>{};
}

asio::awaitable<Expected<void, AudioError>> force_token_refresh(SharedAuthManager manager) {
    auto refreshing = refresh_tokens(manager);
    auto result = co_await std::move(refreshing);
    if (result) co_return Expected<void, AudioError>{};
    const ProtocolError& error = result.error();
    co_return Unexpected(AudioError::stream(error.message ? *error.message : std::string(SESSION_EXPIRED_TEXT)));
}

AuthStatus map_server_error(AuthManager& manager, const ProtocolError& error) {
    // A retryable error loses its code here: UNAUTHORIZED marked retryable skips both branches
    // below and ends as a service outage, with the tokens kept.
    const std::string code = error.retryable ? std::string() : error.code.value_or("");
    if (code == "UNAUTHORIZED" || code == "REAUTH_REQUIRED" || code == "SESSION_REVOKED") {
        manager.delete_stored_tokens();
        const bool revoked = code == "SESSION_REVOKED";
        std::string fallback = revoked ? "This desktop session was revoked. Authorize this device again."
                                       : "This desktop session expired. Authorize this device again.";
        // UNAUTHORIZED is published as REAUTH_REQUIRED, so the status carries one of two codes for
        // a dropped session. The service's own message wins over the fallback.
        return manager.publish_auth_status(session_dropped_status(revoked ? "SESSION_REVOKED" : "REAUTH_REQUIRED",
                                                                  error.message.value_or(fallback)));
    }
    if (code == "CLIENT_UPDATE_REQUIRED") {
        return manager.publish_from_current([&error](AuthStatus status) {
            status.phase = AuthPhase::UpdateRequired;
            status.error_code = "CLIENT_UPDATE_REQUIRED";
            status.message = error.message.value_or("Update Qova Tessel to continue.");
            status.action = AuthAction{"Check for updates", std::nullopt};
            return status;
        });
    }
    // Reached by retryable, unknown and missing codes. None of them proves the session over, so a
    // status with a team context stays SignedIn and only its message tells of the outage.
    return manager.publish_from_current([](AuthStatus status) {
        if (has_team_context(status)) {
            status.phase = AuthPhase::SignedIn;
            status.error_code.reset();
            status.action.reset();
            status.message = "The Qova service is unavailable right now; live audio can continue.";
            return status;
        }
        return workspace_unavailable_status(std::move(status),
                                            "The Qova service is unavailable and your team context has not loaded. "
                                            "Reconnect and refresh your account before starting audio.");
    });
}

}  // namespace tessel::account
