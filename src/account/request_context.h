// The authorized request context (access token, active organisation and team) for requests made on behalf of the
// selected team, and the calling convention around it: one forced renewal and one repeat after a 401.
// Used by the TTS ticket and event list, the dashboard input service and the dashboard signalling ticket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/auth_manager.h"
#include "account/desktop_service_client.h"
#include "core/audio_error.h"

namespace tessel::account {

struct AuthRequestContext {
    std::string access_token;
    std::string organization_id;
    std::string team_id;
};

// The four request-context headers: Authorization, x-tauri-access-token, x-active-organization-id, x-active-team-id.
std::vector<HttpHeader> request_context_headers(const AuthRequestContext& context);

// Renews a due token, then takes the organisation, the selected team and the access token. Fails (Stream) with the
// renewal's message or "Could not refresh the Tessel session.", "No organization is selected.",
// "No team is selected.", or `signed_out_text` when no token record is held.
boost::asio::awaitable<Expected<AuthRequestContext, AudioError>> authorized_context(SharedAuthManager manager,
                                                                                    std::string signed_out_text);

// What an authorized request sends, given the context of its attempt (path, body or query may name the ids).
using ContextRequestBuilder = std::function<ServiceRequest(const AuthRequestContext&)>;

// The answer of an authorized request, or why there is none.
struct AuthorizedAnswer {
    enum class Failure { None, Context, Transport };
    Failure failure = Failure::None;
    std::optional<AudioError> context_error;  // Failure::Context: the context's or the forced renewal's failure
    bool renewal_failed = false;              // Failure::Context: it was the forced renewal before attempt 2
    std::string transport_error;              // Failure::Transport: the client's description
    ServiceAnswer answer;                     // Failure::None: the final answer (a 401 only from the repeat)
};

// Attempt 1 with a fresh context; on a 401 one forced renewal and attempt 2 with a new context. The request-context
// headers are added to what `build` returns.
boost::asio::awaitable<AuthorizedAnswer> send_authorized(SharedAuthManager manager, std::string signed_out_text,
                                                         ContextRequestBuilder build);

}  // namespace tessel::account
