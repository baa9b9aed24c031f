// The authorized request context and the 401 rule. See request_context.h.
#include "account/request_context.h"

#include "account/token_refresh.h"

namespace tessel::account {

namespace asio = boost::asio;

// Sends requests on behalf of the selected team and gets past an expired access token once. A
// context is put together from the manager's state after a due renewal, the caller's builder turns
// it into a request, and the context headers are added before sending. A 401 on the first attempt
// leads to a forced renewal and a second pass with a newly read context; other outcomes end the
// loop at once.
std::vector<HttpHeader> request_context_headers(const AuthRequestContext& context) {
    return {bearer_header(context.access_token),
            {"x-tauri-access-token", context.access_token},
            {"x-active-organization-id", context.organization_id},
            {"x-active-team-id", context.team_id}};
}

asio::awaitable<Expected<AuthRequestContext, AudioError>> authorized_context(SharedAuthManager manager,
                                                                             std::string signed_out_text) {
    if (manager->token_needs_refresh()) {
        auto refreshing = refresh_tokens(manager);
        auto renewed = co_await std::move(refreshing);
        if (!renewed)
            co_return Unexpected(
                AudioError::stream(renewed.error().message.value_or("Could not refresh the Tessel session.")));
    }
    // Status and tokens are read after the renewal, so the context carries the renewed token. The
    // order of the checks decides the text: with neither an organisation nor tokens, the caller
    // gets the organisation's message and not signed_out_text.
    AuthStatus status = manager->auth_status_snapshot();
    if (!status.organization) co_return Unexpected(AudioError::stream("No organization is selected."));
    if (!status.selected_team_id) co_return Unexpected(AudioError::stream("No team is selected."));
    auto tokens = manager->tokens();
    if (!tokens) co_return Unexpected(AudioError::stream(std::move(signed_out_text)));
    co_return AuthRequestContext{tokens->access_token, status.organization->id, *status.selected_team_id};
}

asio::awaitable<AuthorizedAnswer> send_authorized(SharedAuthManager manager, std::string signed_out_text,
                                                  ContextRequestBuilder build) {
    AuthorizedAnswer out;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (attempt == 2) {
            auto forcing = force_token_refresh(manager);
            auto forced = co_await std::move(forcing);
            if (!forced) {
                out.failure = AuthorizedAnswer::Failure::Context;
                out.context_error = std::move(forced).error();
                out.renewal_failed = true;
                co_return out;
            }
        }
        auto preparing = authorized_context(manager, signed_out_text);
        auto context = co_await std::move(preparing);
        if (!context) {
            out.failure = AuthorizedAnswer::Failure::Context;
            out.context_error = std::move(context).error();
            co_return out;
        }
        // The builder runs once per attempt, so it must be able to run twice and should take ids
        // from the context it is given, not from an earlier one.
        ServiceRequest request = build(*context);
        auto headers = request_context_headers(*context);
        request.headers.insert(request.headers.end(), headers.begin(), headers.end());
        auto sending = manager->http().send(std::move(request));
        ServiceResult answer = co_await std::move(sending);
        // A transport failure is not repeated, on either attempt; the second pass is kept for a
        // 401.
        if (!answer) {
            out.failure = AuthorizedAnswer::Failure::Transport;
            out.transport_error = std::move(answer).error();
            co_return out;
        }
        // A 401 on attempt 2 falls through and is handed out as the final answer, so a service
        // that keeps refusing the token cannot cause endless renewals.
        if (answer->status == 401 && attempt == 1) continue;
        out.answer = std::move(*answer);
        co_return out;
    }
    co_return out;
}

}  // namespace tessel::account
