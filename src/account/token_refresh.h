// Token renewal through the desktop service (single-flight per manager), the forced renewal that callers run after
// a 401, and the mapping of the service's session errors to a published status.
// Used by the workspace refresh, the request context and every client of the desktop service's team endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "account/auth_manager.h"
#include "account/service_protocol.h"
#include "core/audio_error.h"

namespace tessel::account {

// One renewal. Callers that queued behind another renewal, or whose tokens changed meanwhile, succeed without a
// request. Fails with the service's error object, or the empty one for anything the service did not describe.
boost::asio::awaitable<Expected<void, ProtocolError>> refresh_tokens(SharedAuthManager manager);

// refresh_tokens whatever the expiry; the failure as Stream text (the service's message, else
// "The Tessel session expired. Sign in again.").
boost::asio::awaitable<Expected<void, AudioError>> force_token_refresh(SharedAuthManager manager);

// Publishes the status a service error calls for (session dropped, update required or service unreachable).
AuthStatus map_server_error(AuthManager& manager, const ProtocolError& error);

}  // namespace tessel::account
