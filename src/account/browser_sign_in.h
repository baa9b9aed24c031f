// The browser sign-in: PKCE values, the authorization request, the system browser, the loopback callback, the code
// exchange, the team context, and the published result. One task per attempt, started by auth_begin_login.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/auth_manager.h"

namespace tessel::account {

inline constexpr std::string_view LOGIN_CANCELLED_TEXT = "Login cancelled.";
inline constexpr std::string_view FALLBACK_DEVICE_NAME = "Qova Tessel workstation";
// The `platform` this build reports to the sign-in service.
inline constexpr std::string_view SIGN_IN_PLATFORM = "linux";

// 32 random bytes as base64url without padding: 43 characters; none when the random generator failed.
std::optional<std::string> random_url_token();
// base64url (no padding) of the SHA-256 digest of the verifier: the S256 code challenge.
std::string code_challenge(std::string_view verifier);

// The team of a new session: the stored choice when listed, else the first team.
std::optional<std::string> choose_sign_in_team(const std::vector<AuthTeam>& teams,
                                               const std::optional<std::string>& stored);

// The whole attempt; on success it has published the final status. Runs on a strand.
boost::asio::awaitable<Expected<void, std::string>> run_browser_sign_in(SharedAuthManager manager,
                                                                        std::shared_ptr<async::OneShot> cancel);

// run_browser_sign_in, then the pending slot emptied and a failure published (and "auth://login_error" emitted).
boost::asio::awaitable<void> sign_in_task(AuthStatus previous, SharedAuthManager manager, std::shared_ptr<async::OneShot> cancel);

}  // namespace tessel::account
