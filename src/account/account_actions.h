// What the account commands do: start and cancel a browser sign-in, and sign out (revoke, forget, publish).
// Called by the command bodies; each answers with the status it published (or the current one).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "account/auth_manager.h"

namespace tessel::account {

// Publishes the authorizing status and starts the sign-in task, unless one runs (then: the current status).
AuthStatus auth_begin_login(const SharedAuthManager& manager);
// Cancels a running sign-in and publishes the signed-out status; with none running, the current status unchanged.
AuthStatus auth_cancel_login(const SharedAuthManager& manager);
// Revokes the session at the service (outcome ignored), deletes the tokens, publishes the signed-out status.
boost::asio::awaitable<AuthStatus> auth_sign_out(SharedAuthManager manager);

}  // namespace tessel::account
